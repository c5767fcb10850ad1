// The build-id of the fatal report's trace, found among a segment's notes,
// well formed or not: a note that runs past the segment's end yields nothing,
// and no byte outside the segment is read.
#include "platform/fatal_report.hpp"

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

// One note as it lies in memory, in the machine's byte order. The sizes in
// its header may be forged; its name and descriptor are padded to `align`.
struct note {
    std::uint32_t type;
    std::string name;
    std::string desc;
    std::optional<std::uint32_t> namesz{};
    std::optional<std::uint32_t> descsz{};
};

void pad(std::string& bytes, std::size_t align) { bytes.resize((bytes.size() + align - 1) / align * align, '\0'); }

std::string segment_of(const std::vector<note>& notes, std::size_t align) {
    std::string bytes;
    for (const note& n : notes) {
        ElfW(Nhdr) header{};
        header.n_namesz = n.namesz.value_or(static_cast<std::uint32_t>(n.name.size()));
        header.n_descsz = n.descsz.value_or(static_cast<std::uint32_t>(n.desc.size()));
        header.n_type = n.type;
        bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
        bytes += n.name;
        pad(bytes, align);
        bytes += n.desc;
        pad(bytes, align);
    }
    return bytes;
}

const std::string gnu("GNU\0", 4);
const std::string id("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x11\x22\x33", 20);
const note build_id{.type = NT_GNU_BUILD_ID, .name = gnu, .desc = id};

struct notes_case {
    std::string name;
    std::string segment;
    std::size_t align;
    std::string found;  // the descriptor, or empty for none
};

void PrintTo(const notes_case& c, std::ostream* os) { *os << c.name; }

// `segment` cut to `size` bytes.
std::string cut(std::string segment, std::size_t size) {
    segment.resize(size);
    return segment;
}

// A note whose name, by the size its header gives, reaches over what follows.
std::string hiding_a_build_id(std::uint32_t namesz) {
    std::string inner = segment_of({build_id}, 4);
    return segment_of({{.type = 1, .name = inner, .desc = "", .namesz = namesz, .descsz = 0}}, 4);
}

class BuildIdInNotes : public testing::TestWithParam<notes_case> {};

TEST_P(BuildIdInNotes, IsTheDescriptorOfAWholeNote) {
    const notes_case& c = GetParam();
    // A copy of exactly the segment's size, so that a read past it is one
    // past the allocation (AddressSanitizer stops it).
    std::vector<unsigned char> bytes(c.segment.begin(), c.segment.end());
    std::span<const unsigned char> found = platform::fatal::gnu_build_id(bytes, c.align);
    EXPECT_EQ(std::string(found.begin(), found.end()), c.found);
    if (!found.empty()) {
        EXPECT_GE(found.data(), bytes.data());
        EXPECT_LE(found.data() + found.size(), bytes.data() + bytes.size());
    }
}

const note property{.type = NT_GNU_PROPERTY_TYPE_0, .name = gnu, .desc = std::string(20, '\x05')};

INSTANTIATE_TEST_SUITE_P(
    Notes, BuildIdInNotes,
    testing::Values(
        notes_case{"Alone", segment_of({build_id}, 4), 4, id},
        notes_case{"AfterAnotherNote", segment_of({{.type = 1, .name = std::string("Linux\0", 6), .desc = "abc"},
                                                   build_id},
                                                  4),
                   4, id},
        // Padded to eight, the second note starts where four would not.
        notes_case{"EightByteAlignment", segment_of({property, build_id}, 8), 8, id},
        notes_case{"NoNotes", "", 4, ""},
        notes_case{"HeaderCutShort", cut(segment_of({build_id}, 4), sizeof(ElfW(Nhdr)) - 1), 4, ""},
        notes_case{"DescriptorCutShort", cut(segment_of({build_id}, 4), sizeof(ElfW(Nhdr)) + 4 + 19), 4, ""},
        // Whole, but for the padding the segment's end leaves out.
        notes_case{"LastPaddingMissing",
                   cut(segment_of({{.type = NT_GNU_BUILD_ID, .name = gnu, .desc = id.substr(0, 18)}}, 4),
                       sizeof(ElfW(Nhdr)) + 4 + 18),
                   4, id.substr(0, 18)},
        notes_case{"OtherOwner",
                   segment_of({{.type = NT_GNU_BUILD_ID, .name = std::string("XYZ\0", 4), .desc = id}}, 4), 4, ""},
        // Owners that begin as GNU's does, but are other names.
        notes_case{"OwnerLongerThanGnu",
                   segment_of({{.type = NT_GNU_BUILD_ID, .name = std::string("GNUX\0", 5), .desc = id}}, 4), 4, ""},
        notes_case{"OwnerGnuAndMore",
                   segment_of({{.type = NT_GNU_BUILD_ID, .name = std::string("GNU\0\0\0\0\0", 8), .desc = id}}, 4), 4,
                   ""},
        notes_case{"OwnerGnuWithoutItsNul",
                   segment_of({{.type = NT_GNU_BUILD_ID, .name = std::string("GNUX", 4), .desc = id}}, 4), 4, ""},
        notes_case{"OtherType", segment_of({{.type = NT_GNU_ABI_TAG, .name = gnu, .desc = id}}, 4), 4, ""},
        // Sizes that wrap around when padded, or reach past the end.
        notes_case{"NameSizeWrapsWhenPadded", hiding_a_build_id(0xfffffffd), 4, ""},
        notes_case{"NameSizePastTheEnd", hiding_a_build_id(0xfffffff0), 4, ""},
        notes_case{"DescriptorSizePastTheEnd",
                   segment_of({{.type = NT_GNU_BUILD_ID, .name = gnu, .desc = id, .namesz = {}, .descsz = 0xffffffff}},
                              4),
                   4, ""}),
    [](const testing::TestParamInfo<notes_case>& info) { return info.param.name; });

}  // namespace
