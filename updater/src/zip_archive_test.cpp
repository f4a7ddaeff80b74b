/*
 * Checks member listing, name decoding and error reporting against small archives written into
 * temporary folders. Where libzip would not write the wanted state itself, a test writes a regular
 * archive and patches its bytes before opening it. Contents are read through read_all, which lets
 * a ZipError from the reader pass to the test.
 */
#include "zip_archive.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace updater {
namespace {

using test_support::FixtureMember;

// The loop ends on the 0 that read() gives after its final checks, so a returned string is a
// complete member. The chunk must be above zero, or the first read would look like the end.
std::string read_all(ZipArchive& archive, const ZipMember& member, std::size_t chunk) {
    ZipMemberReader reader = archive.open(member);
    std::string out;
    std::string buffer(chunk, '\0');
    while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
        out.append(buffer, 0, n);
    }
    return out;
}

std::vector<std::string> names_of(const ZipArchive& archive) {
    std::vector<std::string> names;
    for (const auto& m : archive.members()) {
        names.push_back(m.name);
    }
    return names;
}

// The names are deliberately unsorted, z.txt before a.txt, so sorting them would fail the
// comparison.
TEST(ZipArchive, ListsMembersInDirectoryOrderWithTheirKinds) {
    test_support::TempDir dir;
    const auto path = dir.path() / "a.zip";
    test_support::write_zip(path, {{"z.txt", "zzz"},
                                   {"folder/", ""},
                                   {"folder/link", "../z.txt", ZIP_FL_ENC_UTF_8, true},
                                   {"a.txt", "a"}});
    ZipArchive archive(path, NameEncoding::utf8);
    ASSERT_EQ(names_of(archive),
              (std::vector<std::string>{"z.txt", "folder/", "folder/link", "a.txt"}));
    const auto& m = archive.members();
    EXPECT_FALSE(m[0].is_directory);
    EXPECT_TRUE(m[1].is_directory);
    EXPECT_TRUE(m[2].is_symlink);
    EXPECT_FALSE(m[0].is_symlink);
    EXPECT_EQ(m[0].size, 3u);
    // A link's content is its target path: 8 bytes, more than one chunk of 4, so this also covers
    // joining chunks.
    EXPECT_EQ(read_all(archive, m[2], 4), "../z.txt");
}

TEST(ZipArchive, DecodesNamesByFlagOrAsUtf8OnRequest) {
    test_support::TempDir dir;
    const auto path = dir.path() / "names.zip";
    // "über" flagged as UTF-8; "\xC3\xBC" (valid UTF-8 for "ü") stored without the flag, which
    // libzip only writes as a patch.
    test_support::write_zip(path, {{"\xC3\xBC"
                                    "ber-flagged",
                                    "1", ZIP_FL_ENC_UTF_8},
                                   {"\x81\x81-unflagged", "2", ZIP_FL_ENC_CP437}});
    // Both byte pairs have the same length, so the offsets and name lengths recorded in the
    // archive still hold.
    test_support::replace_bytes(path, "\x81\x81-unflagged", "\xC3\xBC-unflagged");
    // Unflagged, the two bytes are read one by one in code page 437: 0xC3 is ├ and 0xBC is ╝.
    EXPECT_EQ(names_of(ZipArchive(path, NameEncoding::flagged_or_cp437)),
              (std::vector<std::string>{"über-flagged", "├╝-unflagged"}));
    EXPECT_EQ(names_of(ZipArchive(path, NameEncoding::utf8)),
              (std::vector<std::string>{"über-flagged", "ü-unflagged"}));

    // "\x81" is "ü" in code page 437 and no UTF-8 at all.
    const auto cp437 = dir.path() / "cp437.zip";
    // The literal is split after the escape because b and e are hex digits and would otherwise
    // become part of it.
    test_support::write_zip(cp437, {{"ok", "1"},
                                    {"\x81"
                                     "ber",
                                     "2", ZIP_FL_ENC_CP437}});
    EXPECT_EQ(names_of(ZipArchive(cp437, NameEncoding::flagged_or_cp437)),
              (std::vector<std::string>{"ok", "über"}));
    // One undecodable name refuses the whole archive, although the entry before it is fine.
    EXPECT_THROW(ZipArchive(cp437, NameEncoding::utf8), ZipError);
}

TEST(ZipArchive, OpenFailureCarriesLibzipText) {
    test_support::TempDir dir;
    const auto path = dir.path() / "not.zip";
    test_support::write_file(path, "this is not an archive, only some text of sufficient length");
    try {
        ZipArchive archive(path, NameEncoding::utf8);
        FAIL() << "opened a file that is not an archive";
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "Not a zip archive");
    }
    // Only the exception type is checked here, not its text.
    EXPECT_THROW(ZipArchive(dir.path() / "missing.zip", NameEncoding::utf8), ZipError);
}

TEST(ZipMemberReader, DamagedMembersFailOnlyWhenRead) {
    test_support::TempDir dir;
    const auto path = dir.path() / "damaged.zip";
    // Larger than the 65536-byte chunk used below, so reading it takes at least five calls.
    const std::string big(300000, 'x');
    test_support::write_zip(path, {{"good", big}, {"bad-crc", big}, {"long", "0123456789"}});
    // The local and central headers get the same wrong value, so they still agree with each other
    // and the damage shows only against the data.
    test_support::patch_member_field(path, "bad-crc", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0x12345678);
    test_support::patch_member_field(path, "long", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 4);
    // Construction must succeed here, since listing reads no member data.
    ZipArchive archive(path, NameEncoding::utf8);
    const auto& m = archive.members();
    EXPECT_EQ(read_all(archive, m[0], 65536), big);
    // The checksum can be judged only after the last byte, so this error comes at the end of the
    // member.
    EXPECT_THROW(read_all(archive, m[1], 65536), ZipError);
    try {
        // Ten bytes are stored but 4 declared; a chunk of 3 stays within the limit at first, and
        // the total passes it on a later read.
        read_all(archive, m[2], 3);
        FAIL() << "a member longer than declared was read";
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "member 'long' yields more than the 4 bytes it declares");
    }
}

}  // namespace
}  // namespace updater
