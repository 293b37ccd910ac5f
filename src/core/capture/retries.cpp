#include "core/capture/retries.h"

#include <algorithm>
#include <string>

#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

// The families a socket failure or a time-out raises: refused, reset, aborted, broken pipe, shut down,
// timed out. ESHUTDOWN is missing from some C libraries (the Windows CRT), hence the test.
constexpr int CONNECTION_ERRNOS[] = {
    ETIMEDOUT, ECONNRESET, ECONNREFUSED, ECONNABORTED, EPIPE,
#ifdef ESHUTDOWN
    ESHUTDOWN,
#endif
};

template <typename Container, typename Value>
bool contains_value(const Container& values, Value value) {
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

bool contains_word(std::string_view lowered, const auto& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string_view::npos; });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of the first "[<word><blanks><digits>]" in `lowered`. The pattern starts with a literal and its
// pieces cannot overlap, so trying each occurrence of "[<word>" in turn finds the leftmost match.
std::optional<long long> bracketed_code(std::string_view lowered, std::string_view word) {
    const std::string opening = "[" + std::string(word);
    for (size_t at = lowered.find(opening); at != std::string_view::npos; at = lowered.find(opening, at + 1)) {
        size_t pos = at + opening.size();
        const size_t blanks = pos;
        while (pos < lowered.size() && is_blank(lowered[pos])) ++pos;
        if (pos == blanks) continue;
        const size_t digits = pos;
        while (pos < lowered.size() && is_digit(lowered[pos])) ++pos;
        if (pos == digits || pos >= lowered.size() || lowered[pos] != ']') continue;
        std::string_view number = lowered.substr(digits, pos - digits);
        while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
        // A number too long for any code is simply not one of ours.
        if (number.size() > 9) return -1;
        return std::stoll(std::string(number));
    }
    return std::nullopt;
}

bool retryable_result(const ordered_json& result) {
    if (!result.is_object()) return false;
    const auto status = result.find("status");
    if (status == result.end() || !status->is_string() ||
        (status->get_ref<const std::string&>() != "failed" && status->get_ref<const std::string&>() != "partial"))
        return false;
    if (const auto skipped = result.find("retryable_skipped_files"); skipped != result.end()) {
        if (skipped->is_number_unsigned()) return skipped->get<unsigned long long>() > 0;
        return skipped->is_number_integer() && skipped->get<long long>() > 0;
    }
    if (const auto warnings = result.find("warnings"); warnings != result.end() && warnings->is_array()) {
        for (const auto& warning : *warnings)
            if (warning.is_string() && _transient_text(warning.get_ref<const std::string&>())) return true;
    }
    const auto message = result.find("error_message");
    return message != result.end() && message->is_string() && _transient_text(message->get_ref<const std::string&>());
}

}  // namespace

bool retryable_status(int status_code) {
    return contains_value(RETRYABLE_STATUS_CODES, status_code) || (status_code >= 500 && status_code <= 599);
}

bool _transient_text(std::string_view text) {
    const std::string lowered = lower(text);
    if (contains_word(lowered, BLOCKED_WORDS)) return false;
    if (const auto code = bracketed_code(lowered, "winerror"); code && contains_value(TRANSIENT_WINERRORS, *code))
        return true;
    if (const auto code = bracketed_code(lowered, "errno"); code && contains_value(TRANSIENT_ERRNOS, *code))
        return true;
    return contains_word(lowered, TRANSIENT_WORDS);
}

bool retryable_failure(const std::exception& error) {
    if (dynamic_cast<const BackupCancelled*>(&error)) return false;
    if (const auto* source = dynamic_cast<const SourceReadError*>(&error)) return source->retryable;
    const std::string message = error.what();
    if (contains_word(lower(message), BLOCKED_WORDS)) return false;
    const auto* api = dynamic_cast<const ApiError*>(&error);
    if (api && api->status_code) return retryable_status(*api->status_code);
    if (api && api->connection_error) return true;
    if (const auto* os = dynamic_cast<const OsError*>(&error)) {
        if (contains_value(CONNECTION_ERRNOS, os->errno_value)) return true;
        if (os->winerror && contains_value(TRANSIENT_WINERRORS, *os->winerror)) return true;
        // errno_value 0 means "no C-library number", and 0 is not in the list.
        if (contains_value(TRANSIENT_ERRNOS, os->errno_value)) return true;
    }
    return _transient_text(message);
}

bool retryable_failure(const std::exception_ptr& error, const std::optional<ordered_json>& result) {
    if (!error) return retryable_result(result ? *result : ordered_json::object());
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& raised) {
        return retryable_failure(raised);
    } catch (...) {
        // Not ours and without a message: nothing suggests that waiting would help.
        return false;
    }
}

}  // namespace halvane
