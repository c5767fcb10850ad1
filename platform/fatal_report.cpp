#include "platform/fatal_report.hpp"

#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::fatal {

namespace {

// A line built in place, cut short rather than overflow.
class line {
public:
    void add(std::string_view text) {
        std::size_t n = std::min(text.size(), buffer_.size() - size_);
        std::memcpy(buffer_.data() + size_, text.data(), n);
        size_ += n;
    }
    void add_hex(const unsigned char* bytes, std::size_t count) {
        constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < count; ++i) {
            char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 0xf]};
            add({pair, 2});
        }
    }
    // Always room for the line feed: a cut line still ends as a line.
    void write() {
        if (size_ == buffer_.size()) {
            --size_;
        }
        buffer_[size_++] = '\n';
        if (::write(STDERR_FILENO, buffer_.data(), size_) < 0) {
            // Best effort: nothing else can be told.
        }
        size_ = 0;
    }

private:
    std::array<char, 512> buffer_{};
    std::size_t size_ = 0;
};

// The executable's GNU build-id, from the note the linker put in its image.
struct build_id {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

int find_build_id(dl_phdr_info* info, std::size_t, void* data) {
    auto* id = static_cast<build_id*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) {
            continue;
        }
        auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char* end = note + ph.p_memsz;
        while (note + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) header;
            std::memcpy(&header, note, sizeof header);
            const unsigned char* name = note + sizeof header;
            const unsigned char* desc = name + ((header.n_namesz + 3) & ~3U);
            const unsigned char* next = desc + ((header.n_descsz + 3) & ~3U);
            if (next > end) {
                break;
            }
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                id->bytes = desc;
                id->size = header.n_descsz;
                return 1;
            }
            note = next;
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
        if (ph.p_type == PT_LOAD && origin->pc >= start && origin->pc < start + ph.p_memsz) {
            origin->base = info->dlpi_addr;
            origin->name = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

void write_build_id() {
    build_id id;
    dl_iterate_phdr(find_build_id, &id);
    if (id.size == 0) {
        return;
    }
    line out;
    out.add("    build-id ");
    out.add_hex(id.bytes, id.size);
    out.write();
}

// One frame a line: its number, its offset in the object that holds it, and
// that object's path unless it is the program itself.
void write_frames() {
    std::array<void*, 64> frames{};
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    for (int i = 0; i < n; ++i) {
        // A return address can lie just past the end of the calling function
        // when the call does not return; step back into the call.
        frame_origin origin{.pc = reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]) - 1,
                            .base = 0, .name = nullptr};
        bool found = dl_iterate_phdr(find_origin, &origin) != 0;
        char number[48];
        int len = std::snprintf(number, sizeof number, "    #%d 0x%zx", i, origin.pc - origin.base);
        line out;
        out.add({number, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof number) - 1))});
        if (found && origin.name != nullptr && origin.name[0] != '\0') {
            out.add(" ");
            out.add(origin.name);
        }
        out.write();
    }
}

}  // namespace

void die(std::initializer_list<std::string_view> what, int error) {
    line first;
    first.add("fatal error: ");
    for (std::string_view part : what) {
        first.add(part);
        first.add(": ");
    }
    first.add(std::strerror(error));
    first.write();
    if (getauxval(AT_SECURE) == 0) {
        write_build_id();
        write_frames();
    }
    _exit(exit_status);
}

}  // namespace platform::fatal
