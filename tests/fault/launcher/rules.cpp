#include "tests/fault/launcher/rules.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace launcher {

namespace {

// The filter's rules hold for the launcher's own architecture, which must be
// the program's: calls of another (a 64-bit valgrind starting its 32-bit
// tool, say) pass untouched, their numbers meaning other calls.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t audit_arch = AUDIT_ARCH_RISCV64;
#elif defined(__s390x__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#elif defined(__mips64) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr std::uint32_t audit_arch = AUDIT_ARCH_MIPSEL64;
#else
#error "no AUDIT_ARCH known for this target"
#endif

// The low 32 bits of a call's argument, for BPF's 32-bit loads.
constexpr std::uint32_t argument_low_word(unsigned index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t) +
                                      (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0));
}

// mmap's type field and the type of the C library's random state (not in
// older kernel headers). Where 32-bit targets have mmap2, glibc maps with it;
// their old mmap takes its arguments in memory, out of the filter's reach.
constexpr std::uint32_t map_type_mask = 0x0f;
constexpr std::uint32_t map_droppable = 0x08;
#ifdef SYS_mmap2
constexpr long mmap_call = SYS_mmap2;
#else
constexpr long mmap_call = SYS_mmap;
#endif

std::uint32_t number(long nr) { return static_cast<std::uint32_t>(nr); }

// Hands each of `nrs` that the target has to the launcher.
void notify(std::vector<sock_filter>& p, std::initializer_list<long> nrs) {
    for (long nr : nrs) {
        if (nr >= 0) {
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(nr), 0, 1));
            p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        }
    }
}

// Hands `nr` to the launcher when its first argument is `first`. The call's
// number is loaded again for the rules that follow.
void notify_on_first_argument(std::vector<sock_filter>& p, long nr, std::uint32_t first) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(nr), 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(0)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

void fail_at_once(std::vector<sock_filter>& p, const failing_call& f) {
    sock_filter fails = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(f.error) & SECCOMP_RET_DATA));
    if (!f.first_argument) {
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(f.nr), 0, 1));
        p.push_back(fails);
        return;
    }
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(f.nr), 0, 3));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(0)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *f.first_argument, 0, 1));
    p.push_back(fails);
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
}

void refuse_droppable_mappings(std::vector<sock_filter>& p) {
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number(mmap_call), 0, 5));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low_word(3)));
    p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, map_type_mask));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, map_droppable, 0, 1));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

}  // namespace

std::vector<sock_filter> filter_program(const options& o) {
    std::vector<sock_filter> p = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const failing_call& f : o.fail) {
        fail_at_once(p, f);
    }
    notify(p, {SYS_getrandom});
    refuse_droppable_mappings(p);
    bool reported = !o.report.empty();
    if (o.open_errno || reported) {
        notify(p, {calls::open, calls::openat});
    }
    if (reported) {
        notify(p, {calls::clone, calls::clone3});
    }
    if (reported || o.sleeps != timed_waits::run) {
        notify(p, {calls::clock_nanosleep, calls::clock_nanosleep_time64});
    }
    if (o.pool_ready_ms) {
        notify(p, {calls::poll, calls::ppoll, calls::ppoll_time64});
    }
    if (o.pool_ready_ms || o.urandom_read_errno) {
        notify(p, {calls::read});
    }
    if (o.sleeps == timed_waits::expire_after_read) {
        notify(p, {calls::mincore});
        notify_on_first_argument(p, calls::write, STDOUT_FILENO);
    }
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return p;
}

}  // namespace launcher
