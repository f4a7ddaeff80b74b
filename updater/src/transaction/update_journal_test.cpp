/*
 * Checks the hand-written streaming of the journal against the text the JSON library gives for the
 * same record, then reads that text back and compares the fields. Five records cover absent
 * members, awkward characters, empty lists, probation and a text of several pieces. A last test
 * covers a journal the reader must refuse.
 */
#include "transaction/update_journal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace updater {
namespace {

// The journal as the JSON library writes the record as one object: older journals on disk are in
// this form, and the streamed text must stay in it.
std::string journal_text_by_the_json_library(const JournalRecord& record) {
    // The library keeps an object's keys sorted, so the order of the assignments below does not
    // matter.
    nlohmann::json j;
    j["format"] = 1;
    j["owner"] = owner_mark_text(record.owner);
    j["root"] = record.root;
    j["state"] = record.probation ? "probation" : record.committed ? "committed" : "updating";
    if (record.probation) {
        j["probation"] = nlohmann::json::parse(*record.probation);
    }
    if (record.delete_backup_folder) {
        // A list of pairs that each start with a string becomes an object, here with the keys
        // "folder" and "pairs".
        j["delete_backup"] = {{"folder", *record.delete_backup_folder},
                              {"pairs", record.delete_backup_pairs}};
    }
    if (!record.copy_tag.empty()) {
        // Starts as an array so that a plan without entries gives [] and not null.
        nlohmann::json entries = nlohmann::json::array();
        for (const CopyPlanEntry& e : record.copy_entries) {
            entries.push_back(nlohmann::json::array({e.folder ? "d" : "f", e.rel, e.existed}));
        }
        j["copy"] = {{"tag", record.copy_tag}, {"entries", std::move(entries)}};
    }
    if (!record.unpacked.empty()) {
        j["unpacked"] = record.unpacked;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(UpdateJournalText, IsTheJsonLibrarysTextOfTheRecordHandedOnInPieces) {
    JournalRecord bare;
    bare.owner = {4242, 17};
    bare.root = "/opt/halvex";

    JournalRecord full = bare;
    // The last two bytes are replaced in the text, so this root does not come back as it was, and
    // the comparisons after reading leave it out.
    full.root = "/opt/\"quoted\"\\x\x01\x7f 中文 \xff\xfe";  // control bytes, bytes not UTF-8
    full.delete_backup_folder = "/tmp/halvex_delete_backup_1";
    full.delete_backup_pairs = {{"/opt/a\tb", "/tmp/halvex_delete_backup_1/0"},
                                {"/opt/c", "/tmp/halvex_delete_backup_1/1"}};
    full.copy_tag = "tag1";
    full.copy_entries = {{true, "sub", true}, {false, "sub/\"n\"\n.txt", false}};
    full.committed = true;
    full.unpacked = {"hotfix/a.json", "hotfix/\"q\"/\n b"};

    // A folder and a tag with nothing listed must still give "pairs":[] and "entries":[].
    JournalRecord empty_lists = bare;
    empty_lists.delete_backup_folder = "/tmp/halvex_delete_backup_2";
    empty_lists.copy_tag = "tag2";

    JournalRecord on_probation = full;
    // A journal on probation reads back as not committed, which the comparison below relies on.
    on_probation.committed = false;
    // Blanks and unsorted keys: the texts agree only if the writer parses the note and dumps it
    // again.
    on_probation.probation = R"({"window_s": 30, "b": [1, "中文"], "a": null})";

    JournalRecord large = bare;  // several pieces
    large.copy_tag = "tag3";
    for (int i = 0; i < 5000; ++i) {
        // An entry takes about 30 bytes, so 5000 come to nearly 150,000, more than two pieces of
        // 65,536.
        large.copy_entries.push_back({i % 50 == 0, "folder/file" + std::to_string(i), i % 3 == 0});
    }

    for (const JournalRecord* record : {&bare, &full, &empty_lists, &on_probation, &large}) {
        std::vector<std::string> pieces;
        _write_journal_text(*record,
                            [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
        std::string text;
        for (const std::string& piece : pieces) {
            EXPECT_FALSE(piece.empty());
            text += piece;
        }
        EXPECT_EQ(text, journal_text_by_the_json_library(*record));
        EXPECT_EQ(journal_to_text(*record), text);
        // Only the large record may need more than one piece; the others stay below the threshold
        // and go out in the final flush.
        EXPECT_EQ(pieces.size() > 1, record == &large);

        const JournalRecord back = journal_from_text(text);
        EXPECT_EQ(back.committed, record->committed);
        EXPECT_EQ(back.probation.has_value(), record->probation.has_value());
        if (back.probation) {
            // Compared as JSON, because the note comes back with sorted keys and no blanks.
            EXPECT_EQ(nlohmann::json::parse(*back.probation),
                      nlohmann::json::parse(*record->probation));
        }
        EXPECT_EQ(back.delete_backup_pairs, record->delete_backup_pairs);
        EXPECT_EQ(back.unpacked, record->unpacked);
        // Stops the test on a mismatch, as the loop below indexes both lists.
        ASSERT_EQ(back.copy_entries.size(), record->copy_entries.size());
        for (std::size_t i = 0; i < back.copy_entries.size(); ++i) {
            EXPECT_EQ(back.copy_entries[i].rel, record->copy_entries[i].rel);
            EXPECT_EQ(back.copy_entries[i].folder, record->copy_entries[i].folder);
            EXPECT_EQ(back.copy_entries[i].existed, record->copy_entries[i].existed);
        }
    }
}

TEST(UpdateJournalText, OnProbationNeedsItsNote) {
    EXPECT_THROW(
        journal_from_text(R"({"format":1,"owner":"p1t2","root":"/opt","state":"probation"})"),
        std::runtime_error);
}

}  // namespace
}  // namespace updater
