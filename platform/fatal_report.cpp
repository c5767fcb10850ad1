#include "platform/fatal_report.hpp"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/bounded_text.hpp"
#include "platform/stack_wipe.hpp"
#include "platform/stream_write.hpp"

namespace platform::fatal {

namespace {

using line = bounded_text<512>;

std::span<char> secret;

// Best effort: nothing else can be told.
void write_line(line& out) { (void)platform::stream::write_all(STDERR_FILENO, out.end_line().view()); }

// The executable's GNU build-id, from the note the linker put in its image.
int find_build_id(dl_phdr_info* info, std::size_t, void* data) {
    auto* id = static_cast<std::span<const unsigned char>*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && id->empty(); ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_NOTE) {
            *id = gnu_build_id({reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_filesz},
                               ph.p_align == 8 ? 8 : 4);
        }
    }
    return 1;  // the first object is the executable: look no further
}

// Where a frame's address lies: the loaded object and its load address, so
// that the trace prints offsets that addr2line resolves.
struct frame_origin {
    std::uintptr_t pc;
    std::uintptr_t base;
    const char* name;
};

int find_origin(dl_phdr_info* info, std::size_t, void* data) {
    auto* origin = static_cast<frame_origin*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && origin->pc >= start && origin->pc - start < ph.p_memsz) {
            origin->base = info->dlpi_addr;
            origin->name = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

void write_build_id() {
    std::span<const unsigned char> id;
    dl_iterate_phdr(find_build_id, &id);
    if (id.empty()) {
        return;
    }
    line out;
    out.add("    build-id ").add_hex(id);
    write_line(out);
}

// The return addresses of the stack, innermost first, from the unwinder
// linked into the executable: glibc's backtrace() would load libgcc_s first,
// opening a file and taking memory from the heap.
struct stack {
    std::array<std::uintptr_t, 64> pcs{};
    std::size_t count = 0;
    _Unwind_Word last_cfa = 0;
};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* data) {
    auto* s = static_cast<stack*>(data);
    std::uintptr_t pc = _Unwind_GetIP(context);
    _Unwind_Word cfa = _Unwind_GetCFA(context);
    // No return address above the first frame; the same frame twice is an
    // unwinder that makes no progress.
    if (pc == 0 || (s->count > 0 && s->pcs[s->count - 1] == pc && s->last_cfa == cfa)) {
        return _URC_END_OF_STACK;
    }
    s->pcs[s->count++] = pc;
    s->last_cfa = cfa;
    return s->count == s->pcs.size() ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// One frame a line: its number, its offset in the object that holds it, and
// that object's path unless it is the program itself.
void write_frames() {
    stack frames;
    _Unwind_Backtrace(add_frame, &frames);
    for (std::size_t i = 0; i < frames.count; ++i) {
        // A return address can lie just past the end of the calling function
        // when the call does not return; step back into the call.
        frame_origin origin{.pc = frames.pcs[i] - 1, .base = 0, .name = nullptr};
        bool found = dl_iterate_phdr(find_origin, &origin) != 0;
        char number[48];
        int len = std::snprintf(number, sizeof number, "    #%zu 0x%zx", i, origin.pc - origin.base);
        line out;
        out.add({number, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof number) - 1))});
        if (found && origin.name != nullptr && origin.name[0] != '\0') {
            out.add(" ").add(origin.name);
        }
        write_line(out);
    }
}

}  // namespace

// By offsets within the segment, so that no pointer past its end is formed.
std::span<const unsigned char> gnu_build_id(std::span<const unsigned char> notes, std::size_t align) {
    const std::size_t size = notes.size();
    // Past `n` bytes at `at` and their padding, if the bytes are there.
    const auto skip = [&](std::size_t& at, std::size_t n) {
        if (n > size - at) {
            return false;
        }
        at += n;
        at += std::min((align - at % align) % align, size - at);
        return true;
    };
    std::size_t at = 0;
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes.data() + at, sizeof header);
        const std::size_t name = at + sizeof header;
        std::size_t desc = name;
        if (!skip(desc, header.n_namesz)) {
            break;
        }
        std::size_t next = desc;
        if (!skip(next, header.n_descsz)) {
            break;
        }
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes.data() + name, "GNU", 4) == 0) {
            return notes.subspan(desc, header.n_descsz);
        }
        at = next;
    }
    return {};
}

void wipe_at_death(std::span<char> s) { secret = s; }

void die(std::initializer_list<std::string_view> what, int error) {
    if (!secret.empty()) {
        explicit_bzero(secret.data(), secret.size());
    }
    platform::stack::wipe_below();
    line first;
    first.add("fatal error: ");
    for (std::string_view part : what) {
        first.add(part).add(": ");
    }
    // The description without the message catalogue, which C libraries from
    // 2.41 on set up with memory from the heap even in the C locale.
    if (const char* text = strerrordesc_np(error); text != nullptr) {
        first.add(text);
    } else {
        first.add("Unknown error ").add_decimal(static_cast<unsigned>(error));
    }
    write_line(first);
    if (getauxval(AT_SECURE) == 0) {
        write_build_id();
        write_frames();
    }
    _exit(exit_status);
}

}  // namespace platform::fatal
