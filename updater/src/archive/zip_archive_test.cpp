/*
 * Checks how ZIP archives open, list their members and give back their bytes, with archives that
 * each test writes into its own temporary folder. Most fixtures come from libzip and are then
 * patched in place; those whose header must disagree with the data, or that need ZIP64 fields, are
 * assembled from a raw deflate stream. The tests read through small helpers that turn a member, or
 * a whole archive, into one string, so that two ways of reading can be compared for equality.
 * Window size and inflater are settings outside the archive object, so scope guards set them
 * before an archive is opened and reset them afterwards.
 */
#include "archive/zip_archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "support/raw_zip.hpp"
#include "support/test_support.hpp"
#include "support/zip_fixture.hpp"

namespace updater {
namespace {

using test_support::FixtureMember;

// Drains one member through a buffer of `chunk` bytes, which must be more than 0 for the loop to
// get anywhere. A ZipError from opening or reading passes through to the caller, and the bytes
// gathered so far are lost with it.
std::string read_all(ZipArchive& archive, const ZipMember& member, std::size_t chunk) {
    ZipMemberReader reader = archive.open(member);
    std::string out;
    std::string buffer(chunk, '\0');
    while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
        // A read may fill less than the buffer, so just the first `n` bytes count; the rest still
        // holds what an earlier read left there.
        out.append(buffer, 0, n);
    }
    return out;
}

// Copies each name into a string of its own: callers pass temporary archives, which are gone by
// the time the result is compared.
std::vector<std::string> names_of(const ZipArchive& archive) {
    std::vector<std::string> names;
    for (const auto& m : archive.members()) {
        names.emplace_back(m.name);
    }
    return names;
}

TEST(ZipArchive, ListsMembersInDirectoryOrderWithTheirKinds) {
    test_support::TempDir dir;
    const auto path = dir.path() / "a.zip";
    test_support::write_zip(path, {{"z.txt", "zzz"},
                                   {"folder/", ""},
                                   {"folder/link", "../z.txt", ZIP_FL_ENC_UTF_8, true},
                                   {"a.txt", "a"}});
    ZipArchive archive(path, NameEncoding::utf8);
    // An assertion that stops the test, because the checks below index m[0] to m[2] and rely on
    // this order.
    ASSERT_EQ(names_of(archive),
              (std::vector<std::string>{"z.txt", "folder/", "folder/link", "a.txt"}));
    const auto& m = archive.members();
    EXPECT_FALSE(m[0].is_directory);
    EXPECT_TRUE(m[1].is_directory);
    EXPECT_TRUE(m[2].is_symlink);
    EXPECT_FALSE(m[0].is_symlink);
    EXPECT_EQ(m[0].size, 3u);
    // A link's content is its target. The 8 bytes of "../z.txt" need at least two reads of 4, so
    // the text is also put together from pieces.
    EXPECT_EQ(read_all(archive, m[2], 4), "../z.txt");
}

TEST(ZipArchive, ReadsMembersThatCrossTheReadBlocksInAnyOrder) {
    // Incompressible members of a few MiB lie across the archive's read blocks of 1 MiB; reading
    // them backwards makes every read start outside the block read before it.
    std::mt19937 random(7);
    // The generator has a fixed seed and is captured by reference: every run gets the same bytes,
    // while the two calls below get different ones.
    const auto noise = [&random](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        return bytes;
    };
    // Serves both as the source of the archive and as the expected result. The 3 MiB + 17 member
    // spans more than three blocks and ends off any round size, while the 700 KiB of one letter
    // shrinks to very little, so large and tiny compressed members alternate.
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"small.txt", "small"},
        {"one.bin", noise(1536 * 1024)},
        {"text.txt", std::string(700 * 1024, 'x')},
        {"two.bin", noise(3 * 1024 * 1024 + 17)},
        {"last.txt", "last"}};
    test_support::TempDir dir;
    const auto path = dir.path() / "blocks.zip";
    std::vector<FixtureMember> members;
    for (const auto& [name, bytes] : contents) {
        members.push_back({name, bytes});
    }
    test_support::write_zip(path, members);
    ZipArchive archive(path, NameEncoding::utf8);
    const auto& m = archive.members();
    ASSERT_EQ(m.size(), contents.size());
    // The index is unsigned, so it is tested before it is lowered: with 5 members the body sees 4,
    // 3, 2, 1, 0 and the loop ends without a wrapped index being used.
    for (std::size_t i = contents.size(); i-- > 0;) {
        EXPECT_EQ(read_all(archive, m[i], 64 * 1024), contents[i].second) << m[i].name;
    }
    // The same archive object is read again, now forwards, so nothing left from the backward pass
    // may disturb it. The buffer of 5000 bytes does not divide 1 MiB, so reads do not line up with
    // the blocks.
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(read_all(archive, m[i], 5000), contents[i].second) << m[i].name;
    }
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
    // Both texts have the same length, which keeps every offset and length field in the archive
    // valid. The bytes C3 BC are two characters in code page 437 and one in UTF-8, so each
    // encoding below must give another name.
    test_support::replace_bytes(path, "\x81\x81-unflagged", "\xC3\xBC-unflagged");
    EXPECT_EQ(names_of(ZipArchive(path, NameEncoding::flagged_or_cp437)),
              (std::vector<std::string>{"über-flagged", "├╝-unflagged"}));
    EXPECT_EQ(names_of(ZipArchive(path, NameEncoding::utf8)),
              (std::vector<std::string>{"über-flagged", "ü-unflagged"}));

    // "\x81" is "ü" in code page 437 and no UTF-8 at all.
    const auto cp437 = dir.path() / "cp437.zip";
    // The literal is split after "\x81" because a hex escape takes every hex digit that follows:
    // the "b" and "e" of "ber" would otherwise become part of it.
    test_support::write_zip(cp437, {{"ok", "1"},
                                    {"\x81"
                                     "ber",
                                     "2", ZIP_FL_ENC_CP437}});
    EXPECT_EQ(names_of(ZipArchive(cp437, NameEncoding::flagged_or_cp437)),
              (std::vector<std::string>{"ok", "über"}));
    // One undecodable name refuses the whole archive in the constructor, although "ok" by itself
    // would be fine.
    EXPECT_THROW(ZipArchive(cp437, NameEncoding::utf8), ZipError);
}

TEST(ZipArchive, OpenFailureCarriesLibzipText) {
    test_support::TempDir dir;
    const auto path = dir.path() / "not.zip";
    // The text is longer than the 22 bytes of an end record, so the refusal cannot be put down to
    // the file being too short to hold one.
    test_support::write_file(path, "this is not an archive, only some text of sufficient length");
    try {
        ZipArchive archive(path, NameEncoding::utf8);
        // FAIL records the failure and returns from the test; it throws nothing, so the handler
        // below cannot swallow it.
        FAIL() << "opened a file that is not an archive";
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "Not a zip archive");
    }
    EXPECT_THROW(ZipArchive(dir.path() / "missing.zip", NameEncoding::utf8), ZipError);
}

TEST(ZipMemberReader, DamagedMembersFailOnlyWhenRead) {
    test_support::TempDir dir;
    const auto path = dir.path() / "damaged.zip";
    const std::string big(300000, 'x');
    test_support::write_zip(path, {{"good", big}, {"bad-crc", big}, {"long", "0123456789"}});
    // The local header and the central directory get the same wrong value, so the two records
    // still agree and the damage shows when the data is checked against them.
    test_support::patch_member_field(path, "bad-crc", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0x12345678);
    // The ten digits now declare 4 bytes. Opening must still succeed, since the constructor below
    // stands outside any handler.
    test_support::patch_member_field(path, "long", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 4);
    ZipArchive archive(path, NameEncoding::utf8);
    const auto& m = archive.members();
    EXPECT_EQ(read_all(archive, m[0], 65536), big);
    EXPECT_THROW(read_all(archive, m[1], 65536), ZipError);
    try {
        // A buffer of 3 is smaller than the 4 declared bytes, so the limit has to hold over the
        // sum of several reads, not within one.
        read_all(archive, m[2], 3);
        FAIL() << "a member longer than declared was read";
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "member 'long' yields more than the 4 bytes it declares");
    }
}

// Sets the entries per window while it lives.
struct WindowEntries {
    // The setting belongs to no archive, so the guard has to exist before the archive is opened.
    // Guards must not overlap: the destructor sets 0, not the value found before, and so would end
    // the setting of an outer guard too.
    explicit WindowEntries(std::size_t entries) { set_zip_window_entries_for_testing(entries); }
    ~WindowEntries() { set_zip_window_entries_for_testing(0); }
    // A copy would reset the setting when it is destroyed, while the first guard still counts on
    // it.
    WindowEntries(const WindowEntries&) = delete;
    WindowEntries& operator=(const WindowEntries&) = delete;
};

// All that a reader learns from the archive: its refusal, or each member's entry and what reading
// it gives (its bytes or its failure). Members are read from the last to the first, then every
// third from the first, so that readers go back and forth across windows.
std::string observe(const std::filesystem::path& path, NameEncoding encoding,
                    std::size_t* windows = nullptr) {
    try {
        ZipArchive archive(path, encoding);
        // Filled in after the constructor has succeeded, so for a refused archive the caller's
        // value stays as it was.
        if (windows != nullptr) {
            *windows = archive._windows();
        }
        const auto& m = archive.members();
        std::string seen;
        // Appends one line per member: name, index, the two kind flags as 0 or 1, size, compressed
        // size, then the content or failure. A 5-byte file at index 3 gives "über|3|00|5|5|cp437".
        const auto read = [&](std::size_t i) {
            seen += std::string(m[i].name) + "|" + std::to_string(m[i].index) + "|" +
                    std::to_string(m[i].is_directory) + std::to_string(m[i].is_symlink) + "|" +
                    std::to_string(m[i].size) + "|" + std::to_string(m[i].compressed_size) + "|";
            try {
                const std::string bytes = read_all(archive, m[i], 4096);
                // From 100 bytes on, a hash stands for the content to keep the comparison and its
                // messages short. std::hash is sure to repeat within one run of the program, so
                // these strings must not be stored as expected values.
                seen +=
                    bytes.size() < 100 ? bytes : std::to_string(std::hash<std::string>{}(bytes));
            } catch (const ZipError& e) {
                // A failed member becomes part of the text and the loop goes on, so a damaged
                // member also shows whether the ones read after it are still intact.
                seen += std::string("failed: ") + e.what();
            }
            seen += "\n";
        };
        for (std::size_t i = m.size(); i-- > 0;) {
            read(i);
        }
        // With the 11 members of the window test this reads 0, 3, 6 and 9, each for the second
        // time.
        for (std::size_t i = 0; i < m.size(); i += 3) {
            read(i);
        }
        return seen;
    } catch (const ZipError& e) {
        // Reached when the constructor throws, since `read` handles the failures of single members
        // itself.
        return std::string("refused: ") + e.what();
    }
}

TEST(ZipArchive, WindowsOfTheDirectoryReadAsTheWholeArchive) {
    test_support::TempDir dir;
    const std::string big(300000, 'x');
    // The order matters: indexes are part of the expected texts below, such as 3 for the name in
    // code page 437 and 7 for "long".
    std::vector<FixtureMember> members = {
        {"z.txt", "zzz"},
        {"folder/", ""},
        {"folder/link", "../z.txt", ZIP_FL_ENC_UTF_8, true},
        {"\x81"
         "ber",
         "cp437", ZIP_FL_ENC_CP437},
        {"stored", "not compressed", ZIP_FL_ENC_UTF_8, false, true},
        {"big", big},
        {"bad-crc", big},
        {"long", "0123456789"},
        {"a", "shared bytes"},
        {"b", "shared bytes"},
        {"zeros", std::string(1 << 20, '\0')}};
    // Each call writes a fresh archive from the same list, so a patch to one file leaves the
    // others as they were.
    const auto archive = [&](const std::string& name) {
        const auto path = dir.path() / name;
        test_support::write_zip(path, members);
        return path;
    };
    const auto damaged = archive("damaged.zip");
    test_support::patch_member_field(damaged, "bad-crc", test_support::LOCAL_CRC,
                                     test_support::CENTRAL_CRC, 0x12345678);
    test_support::patch_member_field(damaged, "long", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 4);
    const auto bomb = archive("bomb.zip");
    test_support::patch_member_field(bomb, "zeros", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 0x80000000u);
    const auto shared = archive("shared.zip");
    test_support::share_member_data(shared, "a", {"b"});

    for (const auto& path : {damaged, bomb, shared}) {
        for (const NameEncoding encoding : {NameEncoding::flagged_or_cp437, NameEncoding::utf8}) {
            // The reference is taken while no WindowEntries lives. The guard in the inner loop
            // ends with each pass, so the next reference is free of it too.
            const std::string whole = observe(path, encoding);
            for (const std::size_t entries : {1, 2, 4}) {
                SCOPED_TRACE(path.filename().string() + ", windows of " + std::to_string(entries));
                WindowEntries window_entries(entries);
                std::size_t windows = 0;
                EXPECT_EQ(observe(path, encoding, &windows), whole);
                // A refused archive leaves `windows` at 0, so there is no count to check. This
                // applies to all three files when read as UTF-8, because of the code page 437
                // name, and to the shared one in both encodings.
                if (whole.starts_with("refused: ")) {
                    continue;
                }
                // Division rounded up, as the last window may be partly filled: 11 members make 11
                // windows of 1, 6 of 2 and 3 of 4.
                EXPECT_EQ(windows, (members.size() + entries - 1) / entries);
            }
        }
    }
    // What the windows must agree on: a readable member, a damaged one, and each refusal.
    EXPECT_NE(observe(damaged, NameEncoding::flagged_or_cp437).find("über|3|00|5|5|cp437\n"),
              std::string::npos);
    // The declared size was patched to 4 while the compressed size still says 10.
    EXPECT_NE(observe(damaged, NameEncoding::flagged_or_cp437)
                  .find("long|7|00|4|10|failed: member 'long' yields more than the 4 bytes"),
              std::string::npos);
    // The message counts entries from 1, so entry 4 is the member listed above with index 3.
    EXPECT_EQ(observe(damaged, NameEncoding::utf8),
              "refused: member name is not valid UTF-8 (entry 4)");
    // A member that declares more than it holds opens, and fails when read.
    EXPECT_NE(observe(bomb, NameEncoding::flagged_or_cp437).find("zeros|"), std::string::npos);
    EXPECT_NE(observe(bomb, NameEncoding::flagged_or_cp437).find("declares 2147483648"),
              std::string::npos);
    EXPECT_EQ(observe(shared, NameEncoding::flagged_or_cp437),
              "refused: members 'a' and 'b' share data in the archive: archive refused");
}

TEST(ZipArchive, AnotherEndRecordSignatureWhereLibzipLooksForOneMeansNoWindows) {
    test_support::TempDir dir;
    WindowEntries window_entries(1);
    // The signature as it lies in the file, low byte first: END_RECORD is 0x06054b50, which gives
    // 50 4B 05 06, or "PK" and two control bytes. The locator below follows ZIP64_END_LOCATOR in
    // the same way.
    const std::string end_record("PK\x05\x06", 4);
    const std::string locator("PK\x06\x07", 4);
    // `windows` is the expected count with one entry per window: 3 for three plain members, but 1
    // as soon as a signature appears elsewhere in the file. The data case is written uncompressed,
    // so that its four bytes stand in the file as they are.
    const struct {
        const char* what;
        std::vector<FixtureMember> members;
        std::size_t windows;
    } cases[] = {
        {"plain", {{"a", "1"}, {"b.txt", "2"}, {"c", "3"}}, 3},
        {"in a name", {{"a", "1"}, {end_record + ".txt", "2", ZIP_FL_ENC_CP437}, {"c", "3"}}, 1},
        {"in stored data",
         {{"a", "1"}, {"b", locator, ZIP_FL_ENC_UTF_8, false, true}, {"c", "3"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / (std::string(c.what) + ".zip");
        test_support::write_zip(path, c.members);
        std::size_t windows = 0;
        const std::string seen = observe(path, NameEncoding::utf8, &windows);
        EXPECT_EQ(windows, c.windows);
        // The last member must still be listed with its index and size, so falling back to a
        // single window loses nothing that lies behind the stray signature.
        EXPECT_NE(seen.find("c|2|00|1|"), std::string::npos) << seen;
    }
}

// Archives built here with libzip, then patched as a hostile packer would. A member's ratio is
// never bounded (runs of one byte deflate beyond 1:1000); a member that says it holds more than
// it does fails once read; members that share data are refused when the archive is opened, so
// that nothing of them is ever written.
TEST(ZipBombBounds, OnlyWhatABombDoesIsRefused) {
    test_support::TempDir dir;
    const auto path = dir.path() / "a.zip";
    // Looks for a part of the message. ADD_FAILURE does not end the test, so the remaining cases
    // still run.
    const auto open_fails_with = [&path](const std::string& part) {
        try {
            ZipArchive archive(path, NameEncoding::utf8);
            ADD_FAILURE() << "opened";
        } catch (const ZipError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    };

    // Sixteen megabytes of zeros deflate to about sixteen kilobytes: read back whole.
    const std::string zeros_16m(16 << 20, '\0');
    test_support::write_zip(path, {{"small.txt", "abc"}, {"zeros", zeros_16m}});
    {
        // Each archive lives in a block of its own and is closed before the next write_zip
        // replaces the file at the same path.
        ZipArchive archive(path, NameEncoding::utf8);
        // Multiplying avoids a rounded or zero-divided ratio: for 16777216 bytes the compressed
        // size may be at most 16777.
        EXPECT_GT(archive.members()[1].size, 1000 * archive.members()[1].compressed_size);
        EXPECT_EQ(read_all(archive, archive.members()[1], 65536), zeros_16m);
    }
    // A megabyte that declares two gigabytes opens, and fails when read.
    test_support::write_zip(path, {{"small.txt", "abc"}, {"zeros", std::string(1 << 20, '\0')}});
    test_support::patch_member_field(path, "zeros", test_support::LOCAL_SIZE,
                                     test_support::CENTRAL_SIZE, 0x80000000u);
    {
        ZipArchive archive(path, NameEncoding::utf8);
        EXPECT_EQ(archive.members()[1].size, 0x80000000u);
        try {
            read_all(archive, archive.members()[1], 65536);
            ADD_FAILURE() << "read whole";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("declares 2147483648"), std::string::npos)
                << e.what();
        }
    }

    // Members whose directory entries point at one member's data.
    const std::string chunk = "the same bytes, listed again and again";
    // "c" and "d" hold the same bytes as "a", so their sizes and checksums stay right once they
    // point at its data. That leaves the sharing itself as the reason for a refusal.
    test_support::write_zip(path, {{"a", chunk}, {"b", "other"}, {"c", chunk}, {"d", chunk}});
    {
        ZipArchive archive(path, NameEncoding::utf8);  // as written: fine
    }
    test_support::share_member_data(path, "a", {"c", "d"});
    // Three members overlap here, but the message names one pair.
    open_fails_with("members 'a' and 'c' share data in the archive: archive refused");
}

// `data` as the raw deflate stream that libzip writes for a member (`data` must compress).
std::string raw_deflate(const std::string& data) {
    test_support::TempDir dir;
    const auto path = dir.path() / "deflated.zip";
    test_support::write_zip(path, {{"d", data}});
    int error = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr);
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(archive, 0, 0, &st), 0);
    // Should libzip have stored the data instead, the bytes read below would be the plain text and
    // not a deflate stream; hence the condition on `data`.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // With ZIP_FL_COMPRESSED libzip hands out the bytes as they lie in the archive, without
    // inflating them, so `comp_size` is the exact length to read.
    zip_file_t* raw = zip_fopen_index(archive, 0, ZIP_FL_COMPRESSED);
    std::string out(st.comp_size, '\0');
    EXPECT_EQ(zip_fread(raw, out.data(), out.size()), static_cast<zip_int64_t>(out.size()));
    zip_fclose(raw);
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return out;
}

// The raw deflate stream of no bytes: one final block of fixed codes that holds only its end.
const std::string EMPTY_STREAM("\x03\x00", 2);

// Sets the inflater for the scope, then the build's default again.
class ScopedInflater {
  public:
    // The choice is global, so the guard must be made before the archive is opened. Its destructor
    // sets a fixed value, not the earlier one, so guards are not meant to be nested.
    explicit ScopedInflater(Inflater inflater) { set_inflater_for_testing(inflater); }
    ~ScopedInflater() { set_inflater_for_testing(Inflater::isal); }
};

// The member's bytes, or "error: " and what the reader threw.
std::string read_or_error(const std::filesystem::path& path, Inflater inflater) {
    const ScopedInflater chosen(inflater);
    try {
        ZipArchive archive(PackageFile(path), NameEncoding::utf8);
        // at(0) on an archive without members throws std::out_of_range, which is no ZipError and
        // therefore ends the test instead of turning into an "error: " text.
        return read_all(archive, archive.members().at(0), 64 * 1024);
    } catch (const ZipError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ZipInflaters, GiveTheSameBytesAndTheSameMessages) {
    if (!isal_inflate_built()) {
        GTEST_SKIP() << "built without ISA-L: libzip alone inflates";
    }
    std::mt19937 random(7);
    std::string plain;
    for (int i = 0; i < 400000; ++i) {  // compressible, yet more than one deflate block
        // Six equally likely letters carry under 3 bits each, so the text is sure to shrink and
        // meets the condition of raw_deflate.
        plain += static_cast<char>('a' + random() % 6);
    }
    const std::string stream = raw_deflate(plain);
    const std::uint32_t crc = test_support::crc32_of(plain);
    const std::uint64_t size = plain.size();
    // Each case departs from a sound member in its stream, its checksum or its declared size. With
    // 400000 plain bytes, "a byte more" declares 400001. Bytes after the final block must not
    // matter, so that case expects the plain text.
    const struct {
        const char* what;
        std::string data;  // the member's raw stream
        std::uint32_t crc;
        std::uint64_t declared_size;
        const char* expected;  // a part of the result; "" for the plain bytes (or none)
        bool zip64 = false;
    } cases[] = {
        {"whole", stream, crc, size, ""},
        {"empty", EMPTY_STREAM, 0, 0, ""},
        {"damaged CRC", stream, crc ^ 1, size, "error: CRC error"},
        {"declares a byte more", stream, crc, size + 1, "bytes but declares"},
        {"declares a byte less", stream, crc, size - 1, "bytes it declares"},
        {"0 bytes that declare more", EMPTY_STREAM, 0, 10, "yields 0 bytes but declares 10"},
        {"truncated stream", stream.substr(0, stream.size() / 2), crc, size, "error: "},
        {"garbage stream", std::string(5000, '\xff'), crc, size, "error: "},
        {"stream that goes on past its end", stream + std::string(100, '\0'), crc, size, ""},
        {"over 4 GiB declared through ZIP64", stream, crc, std::uint64_t{5} << 30,
         "declares 5368709120", true},
    };
    test_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "case.zip";
        // Assembled by hand because the header has to carry the values of the case, even where
        // they contradict the stream.
        test_support::RawMember member{"m", c.data};
        member.method = 8;  // deflated
        member.crc = c.crc;
        member.declared_size = c.declared_size;
        member.zip64 = c.zip64;
        test_support::write_file(path, test_support::raw_zip({member}));
        const std::string by_libzip = read_or_error(path, Inflater::libzip);
        const std::string by_isal = read_or_error(path, Inflater::isal);
        // Compares the first 200 characters so that a mismatch prints something readable; the next
        // check covers the full length without printing up to 400000 bytes.
        EXPECT_EQ(by_isal.substr(0, 200), by_libzip.substr(0, 200));
        EXPECT_TRUE(by_isal == by_libzip);
        // An "error: " text equals neither the plain bytes nor an empty string, so this branch
        // also catches a sound member that fails to read.
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(by_libzip == plain || by_libzip.empty()) << by_libzip.substr(0, 200);
        } else {
            EXPECT_NE(by_libzip.find(c.expected), std::string::npos) << by_libzip.substr(0, 200);
        }
    }
}

// `chunks` MiB of zeros as a raw deflate stream, made of one MiB's blocks repeated: each ends on a
// byte boundary (a full flush, which also forgets the window), so the copies follow each other,
// and an empty final block ends the stream.
std::string deflated_zero_mebibytes(std::uint64_t chunks) {
    const std::string zeros(1 << 20, '\0');
    // Zeroed fields make zlib use its own allocation functions.
    z_stream z{};
    // Negative window bits give raw deflate, without the zlib header and checksum, which is the
    // form a ZIP member holds.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound covers one megabyte of input, and the extra 64 bytes leave room for the flush
    // marker, so one call to deflate can take everything.
    std::string out(deflateBound(&z, zeros.size()) + 64, '\0');
    // Each call writes from the start of `out` again and returns a copy of the part written: the
    // buffer's size less what is left in avail_out.
    const auto deflate_into = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        // Success has two codes here, Z_OK after the flush and Z_STREAM_END after the finish, so
        // the check excludes the error instead.
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        EXPECT_EQ(z.avail_in, 0u);
        return out.substr(0, out.size() - z.avail_out);
    };
    // The order is fixed: the block must come from the fresh stream, and finishing after the flush
    // adds just the closing block, which must stand once, behind all copies.
    const std::string block = deflate_into(zeros, Z_FULL_FLUSH);
    const std::string end = deflate_into("", Z_FINISH);
    deflateEnd(&z);
    std::string stream;
    stream.reserve(block.size() * chunks + end.size());
    for (std::uint64_t i = 0; i < chunks; ++i) {
        stream += block;
    }
    return stream + end;
}

// A member of more than 4 GiB (its sizes in ZIP64 fields) comes out whole through either
// inflater: every byte, the size, and the CRC-32 that the reader checks at the end.
TEST(ZipInflaters, ReadAMemberOfMoreThanFourGiB) {
    if (!isal_inflate_built()) {
        GTEST_SKIP() << "built without ISA-L: libzip alone inflates";
    }
    if (test_support::test_emulator().find("qemu") != std::string::npos) {
        GTEST_SKIP() << "4 GiB through an emulated processor takes many minutes; the native run "
                        "reads it";
    }
    constexpr std::uint64_t MIB = 1 << 20;
    // 4097 MiB are 4296015872 bytes, one MiB past 2^32. A size cut to 32 bits would come out as
    // 1048576 and fail the total below.
    constexpr std::uint64_t CHUNKS = 4 * 1024 + 1;
    const std::string zeros(MIB, '\0');
    const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), MIB);
    uLong crc = chunk_crc;
    // Starts at 1 because `crc` already covers the first chunk. Combining 4096 more checksums
    // gives that of the whole member without running over 4 GiB of zeros.
    for (std::uint64_t i = 1; i < CHUNKS; ++i) {
        crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(MIB));
    }
    test_support::RawMember member{"big", deflated_zero_mebibytes(CHUNKS)};
    member.method = 8;  // deflated
    member.crc = static_cast<std::uint32_t>(crc);
    member.declared_size = CHUNKS * MIB;
    member.zip64 = true;
    test_support::TempDir dir;
    const auto path = dir.path() / "big.zip";
    test_support::write_file(path, test_support::raw_zip({member}));

    for (const Inflater inflater : {Inflater::libzip, Inflater::isal}) {
        SCOPED_TRACE(inflater == Inflater::isal ? "ISA-L" : "libzip");
        const ScopedInflater chosen(inflater);
        ZipArchive archive(PackageFile(path), NameEncoding::utf8);
        ZipMemberReader reader = archive.open(archive.members().at(0));
        // Filled with a byte other than zero, so that bytes the first read counts but does not
        // write are not taken for correct output.
        std::string buffer(MIB, '\x55');
        std::uint64_t total = 0;
        bool all_zero = true;
        while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
            // `n` is at most the buffer's size, which equals that of `zeros`, so the comparison
            // stays within both. The result is gathered in one flag, and the member is never held
            // in memory as a whole.
            all_zero = all_zero && std::memcmp(buffer.data(), zeros.data(), n) == 0;
            total += n;
        }
        EXPECT_TRUE(all_zero);
        EXPECT_EQ(total, CHUNKS * MIB);
    }
}

}  // namespace
}  // namespace updater
