// Failure classification: real error objects and stored texts, one table per rule.
#include "core/capture/retries.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/errors.h"

namespace halvane {
namespace {

// The code is written into otherwise neutral wording, so the number has to carry the verdict: 2
// gives "[Errno 2] Something failed: 'C:\x'". Taking the errno macros as input keeps the rows
// valid on platforms that number them differently.
std::string errno_text(int value) { return "[Errno " + std::to_string(value) + "] Something failed: 'C:\\x'"; }

// Text is judged without regard to case, and a blocked word outranks both a transient word and a
// bracketed code. A code needs blanks or a tab after its prefix and the closing bracket directly
// after its digits.
TEST(TransientText, ClassifiesWordsAndBracketedCodes) {
    struct Case {
        std::string text;
        bool retryable;
    };
    // Codes are compared as numbers, so "0000032" counts as 32. The twenty-digit code is beyond a
    // 64-bit integer and must come out as not retryable, without an exception. Where a text holds
    // two codes, the first decides: 5 is final, so the 32 after it, retryable by itself, changes
    // nothing.
    const std::vector<Case> cases = {
        {"File changed while being captured", true},
        {"THE SERVER IS BUSY", true},
        {"HTTP 503", true},
        {"Could not reach the server; quota exceeded", false},  // a blocked word wins over a transient one
        {"Network share: Access denied", false},
        {"[WinError 64] The specified network name is no longer available", true},
        {"[WinError  64] two blanks", true},
        {"[winerror\t1231] tab", true},
        {"[WinError 0000032] leading zeros", true},
        {"[WinError 5] Access is denied.", false},
        {"[WinError64] no blank", false},
        {"[WinError 64 ] blank before the bracket", false},
        {"[WinError 99999999999999999999] huge", false},
        {"[WinError 5] first code decides, [WinError 32] later", false},
        {errno_text(EAGAIN), true},
        {errno_text(EBUSY), true},
        {errno_text(ENOENT), true},
        {errno_text(EHOSTUNREACH), true},
        {errno_text(EIO), false},
        {"[Errno 13] Permission denied: 'x'", false},
        {"Disk full: try again later", false},
        {"", false},
        {"Nothing to see", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_transient_text(c.text), c.retryable) << c.text;
}

// The loops run over the lists themselves, so an entry added later is tested without touching this
// file. A word put in both lists fails here, because the blocked list wins.
TEST(TransientText, EveryListedWordCounts) {
    for (const auto word : TRANSIENT_WORDS) EXPECT_TRUE(_transient_text("x " + std::string(word) + " y")) << word;
    // The text around the blocked word is retryable twice over, by "network" and by code 32, so
    // each blocked entry has to beat both.
    for (const auto word : BLOCKED_WORDS)
        EXPECT_FALSE(_transient_text("network " + std::string(word) + " [WinError 32]")) << word;
    // The lone "x" after the bracket leaves the code as the reason for the verdict.
    for (const int code : TRANSIENT_WINERRORS)
        EXPECT_TRUE(_transient_text("[WinError " + std::to_string(code) + "] x")) << code;
    for (const int code : TRANSIENT_ERRNOS) EXPECT_TRUE(_transient_text(errno_text(code))) << code;
}

TEST(RetryableStatus, RetriesOnlyTheListedStatusesAnd5xx) {
    // 599 and 600 mark the upper edge of the 5xx range, 499 and 500 the lower one. Below 500 a
    // status must be listed: 408 is retried, 400 is not.
    for (const int status : {408, 409, 423, 425, 429, 500, 503, 599}) EXPECT_TRUE(retryable_status(status)) << status;
    for (const int status : {200, 400, 401, 404, 413, 499, 600}) EXPECT_FALSE(retryable_status(status)) << status;
}

// Pass the error as its concrete type. make_exception_ptr copies the static type, so a reference
// to a base class would slice the error and the pointer form would judge something else.
template <typename Error>
bool verdict(const Error& error) {
    // Both entry points must agree: the reference form used at capture sites and the pointer form of the scheduler.
    const bool by_reference = retryable_failure(error);
    // A disagreement is recorded and the test goes on; an ASSERT would not compile here, since it
    // returns without a value.
    EXPECT_EQ(retryable_failure(std::make_exception_ptr(error)), by_reference) << error.what();
    return by_reference;
}

TEST(RetryableFailure, CancellationAndSourceVerdicts) {
    // The text holds "network", which is retryable in a plain message, so the type of the error
    // has to settle this before its words are read.
    EXPECT_FALSE(verdict(BackupCancelled("Cancelled by the user (network timed out)")));
    // The capture site has classified a SourceReadError already; its verdict stands against its text.
    EXPECT_FALSE(verdict(SourceReadError("Read timed out", false)));
    // The opposite direction: "Access denied" blocks a plain text, yet the flag given at
    // construction wins.
    EXPECT_TRUE(verdict(SourceReadError("Access denied while the file was locked", true)));
}

TEST(RetryableFailure, ApiErrorsDecideByStatusThenConnection) {
    struct Case {
        ApiError error;
        bool retryable;
    };
    // Rules apply in order: blocked words, then the status, then the connection flag, then the
    // remaining text. Thus 503 with "quota exceeded" is final although 503 alone is retried, and
    // "Bad gateway 502" with status 400 is final because the text is no longer consulted. Without
    // a status, the flag makes an unreachable server retryable, while "Server is busy" gets there
    // by its words with the flag unset.
    const std::vector<Case> cases = {
        {ApiError("Payload too large", 413), false},
        {ApiError("Conflict", 409), true},
        {ApiError("Locked", 423), true},
        {ApiError("Too early", 425), true},
        {ApiError("Too many requests", 429), true},
        {ApiError("Internal error", 500), true},
        {ApiError("Odd", 599), true},
        {ApiError("Odd", 600), false},
        {ApiError("Not found; try again later", 404), false},  // the status decides alone
        {ApiError("Bad gateway 502", 400), false},
        {ApiError("Storage quota exceeded", 503), false},  // blocked words come before the status
        {ApiError("The server could not be reached", std::nullopt, true), true},
        {ApiError("Wrong password", std::nullopt, true), false},
        {ApiError("Server is busy", std::nullopt, false), true},
        {ApiError("Session expired", std::nullopt, false), false},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.error), c.retryable) << c.error.what();
}

TEST(RetryableFailure, OperatingSystemErrors) {
    struct Case {
        OsError error;
        bool retryable;
    };
    // The same Windows code 32 appears with two messages: "in use" is retried, "Access denied" is
    // not. Among the errno rows a missing path (ENOENT) is retried, while a refused one (EACCES)
    // or an I/O error (EIO) is final.
    const std::vector<Case> cases = {
        {OsError::windows(32, "The process cannot access the file because it is in use."), true},
        {OsError::windows(1231, "The network location cannot be reached."), true},
        {OsError::windows(32, "Access denied"), false},  // blocked before the code is looked at
        {OsError::windows(5, "Refused."), false},
        {OsError::from_errno(EAGAIN), true},
        {OsError::from_errno(ENOENT, std::filesystem::path("/gone")), true},
        {OsError::from_errno(EACCES, std::filesystem::path("/x")), false},
        {OsError::from_errno(EIO), false},
        // Connection and time-out kinds whose standard texts hold no transient word.
        {OsError::from_errno(EPIPE), true},
        {OsError::from_errno(ESHUTDOWN), true},
        {OsError::from_errno(ECONNABORTED), true},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.error), c.retryable) << c.error.what();
}

TEST(RetryableFailure, OtherErrorsAreReadByTheirText) {
    EXPECT_TRUE(verdict(std::runtime_error("Backup interrupted when Halvane or Windows stopped.")));
    EXPECT_TRUE(verdict(std::runtime_error("Copy failed: [WinError  64] The network name is gone")));
    // "network" alone would make this retryable; a failed verification must stay final even so.
    EXPECT_FALSE(verdict(std::runtime_error("Verification failed: hash mismatch after network copy")));
    EXPECT_FALSE(verdict(ValueError("Unsafe path in manifest")));
    // A thrown int has no message to read, so the answer is no retry. It bypasses verdict(), which
    // needs what().
    EXPECT_FALSE(retryable_failure(std::make_exception_ptr(42)));
}

TEST(RetryableFailure, AnErrorDecidesOverTheResult) {
    // This record is retryable by itself, as the null error pointer below shows, so the
    // cancellation is what turns the first answer to false.
    const ordered_json retryable_result = {{"status", "partial"}, {"retryable_skipped_files", 2}};
    EXPECT_FALSE(retryable_failure(std::make_exception_ptr(BackupCancelled("stop")), retryable_result));
    EXPECT_TRUE(retryable_failure(nullptr, retryable_result));
}

TEST(RetryableFailure, ResultRecords) {
    struct Case {
        const char* name;
        // nullopt stands for no result record at all, which is different from a record of the
        // wrong shape.
        std::optional<ordered_json> result;
        bool retryable;
    };
    // Retryable as a text, so a row that carries it and still expects false proves that an earlier
    // rule decided.
    const std::string changed = "C:\\data\\a.db: File changed while being captured";
    // The status must be the text "partial" or "failed" before anything else counts. If
    // retryable_skipped_files is present it decides alone, and only as an integer above zero: 2 is
    // retried, while 0, "2", true, 2.0 and null are not, whatever the warnings or error message
    // say. Without the count, the texts in warnings and error_message are classified like any
    // other message, and entries that are not text are passed over. Braces around changed make a
    // one-element array; the bare string is the "not a list" case.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"not an object", ordered_json::array({"failed"}), false},
        {"complete", ordered_json{{"status", "complete"}, {"warnings", {changed}}}, false},
        {"warning", ordered_json{{"status", "warning"}, {"retryable_skipped_files", 3}}, false},
        {"status not text", ordered_json{{"status", 1}, {"retryable_skipped_files", 3}}, false},
        {"partial, none retryable",
         ordered_json{{"status", "partial"}, {"retryable_skipped_files", 0}, {"warnings", {changed}}}, false},
        {"partial, two retryable", ordered_json{{"status", "partial"}, {"retryable_skipped_files", 2}}, true},
        {"count as text",
         ordered_json{{"status", "partial"}, {"retryable_skipped_files", "2"}, {"warnings", {changed}}}, false},
        {"count as boolean", ordered_json{{"status", "partial"}, {"retryable_skipped_files", true}}, false},
        {"count as float", ordered_json{{"status", "partial"}, {"retryable_skipped_files", 2.0}}, false},
        {"count null",
         ordered_json{{"status", "failed"}, {"retryable_skipped_files", nullptr}, {"error_message", "Server is busy"}},
         false},
        {"transient warning", ordered_json{{"status", "partial"}, {"warnings", {"Skipped x", changed}}}, true},
        {"blocked warning", ordered_json{{"status", "partial"}, {"warnings", {"network drive: access denied"}}}, false},
        {"non-text warnings", ordered_json{{"status", "partial"}, {"warnings", {503, nullptr}}}, false},
        {"warnings not a list", ordered_json{{"status", "partial"}, {"warnings", changed}}, false},
        {"transient error message", ordered_json{{"status", "failed"}, {"error_message", "Rate limit reached"}}, true},
        {"error message not text", ordered_json{{"status", "failed"}, {"error_message", 503}}, false},
        {"failed without detail", ordered_json{{"status", "failed"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(retryable_failure(nullptr, c.result), c.retryable) << c.name;
}

// Tests classify messages that embed their temporary folder: its random name must never decide the verdict, in
// either direction (a plain uuid holds "502", "503" or "504" about once in fifty).
TEST(TransientText, TestFolderNamesNeverDecideTheVerdict) {
    // At about one plain uuid in fifty, 20000 names would give some 400 hits, so a name format
    // that can hold such digits is practically certain to show up.
    for (int i = 0; i < 20000; ++i) {
        const std::string path = "'/tmp/" + testing::temp_folder_name() + "/src/victim.txt'";
        // Errno 21 is not retryable, so a true answer could come only from the folder name. ASSERT
        // stops at the first bad name instead of reporting thousands.
        ASSERT_FALSE(_transient_text("[Errno 21] Is a directory: " + path)) << path;
        // Here and in the next check the message is retryable, by code and then by word, so a
        // blocked word inside the name would show as false.
        ASSERT_TRUE(_transient_text("[Errno 2] No such file or directory: " + path)) << path;
        ASSERT_TRUE(_transient_text("Network path gone: " + path)) << path;
    }
}

}  // namespace
}  // namespace halvane
