// The progress bar and its plain-line form. A bar is redrawn at most 20 times a second; a log gets a line for
// every tenth of the work and at most one line a second for changed status text, so a large tree does not
// flood it with one line per file.
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "util/text.h"

namespace halvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t BAR_CELLS = 24;
constexpr auto BAR_INTERVAL = 50ms;
constexpr auto LINE_INTERVAL = 1s;

int percent(double fraction) { return static_cast<int>(std::floor(fraction * 100.0 + 1e-9)); }

std::string percent_text(double fraction) {
    std::string text = std::to_string(percent(fraction)) + "%";
    return std::string(text.size() < 4 ? 4 - text.size() : 0, ' ') + text;
}

// Status texts carry file names; a control character in one must not move the cursor.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

}  // namespace

ProgressDisplay::Mode ProgressDisplay::choose(bool quiet) {
    if (quiet) return Mode::quiet;
    return platform::is_terminal(2) ? Mode::bar : Mode::lines;
}

ProgressDisplay::ProgressDisplay(Mode mode, std::ostream& out)
    : ProgressDisplay(mode, out, platform::terminal_escape_codes(2)) {}

ProgressDisplay::ProgressDisplay(Mode mode, std::ostream& out, bool escape_codes)
    : _mode(mode), _out(out), _escape_codes(escape_codes) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

std::string ProgressDisplay::bar_line(double fraction, const std::string& text, std::size_t width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const auto filled = static_cast<std::size_t>(std::floor(fraction * BAR_CELLS + 1e-9));
    std::string line =
        "[" + std::string(filled, '#') + std::string(BAR_CELLS - filled, '-') + "] " + percent_text(fraction);
    if (!text.empty()) line += "  " + printable(text);
    // One column stays free so that the terminal never wraps the line.
    const std::size_t room = width > 1 ? width - 1 : 1;
    if (code_points(line) > room) {
        line = cut_code_points(line, room > 1 ? room - 1 : room);
        if (room > 1) line += "\u2026";
    }
    return line;
}

void ProgressDisplay::begin(const std::string& title) {
    std::lock_guard lock(_mutex);
    if (_mode == Mode::quiet) return;
    _clear();
    _out << printable(title) << std::endl;
    _text.clear();
    _fraction = 0;
    _last_step = -1;
    _last_line_text.clear();
    _draw(true);
}

void ProgressDisplay::status(const std::string& text) {
    std::lock_guard lock(_mutex);
    if (_mode == Mode::quiet || text == _text) return;
    _text = text;
    _draw(false);
}

void ProgressDisplay::progress(double fraction) {
    std::lock_guard lock(_mutex);
    if (_mode == Mode::quiet) return;
    if (std::isnan(fraction)) return;
    _fraction = std::clamp(fraction, 0.0, 1.0);
    _draw(false);
}

void ProgressDisplay::note(const std::string& text) {
    std::lock_guard lock(_mutex);
    if (_mode == Mode::quiet) return;
    _clear();
    _out << printable(text) << std::endl;
    if (_mode == Mode::bar) _draw(true);
}

void ProgressDisplay::finish() {
    std::lock_guard lock(_mutex);
    _clear();
}

void ProgressDisplay::_clear() {
    if (_mode == Mode::bar && _shown) {
        _out << (_escape_codes ? "\r\x1b[K" : "\r" + std::string(_width() - 1, ' ') + "\r") << std::flush;
        _shown = false;
    }
}

std::size_t ProgressDisplay::_width() const {
    // The shell exports COLUMNS only sometimes; 80 columns fit every terminal in practice.
    if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value >= 20 && value <= 1000) return static_cast<std::size_t>(value);
    }
    return 80;
}

void ProgressDisplay::_draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (_mode == Mode::bar) {
        if (!force && _shown && now - _last_draw < BAR_INTERVAL) return;
        const std::string line = bar_line(_fraction, _text, _width());
        if (_escape_codes)
            _out << "\r" << line << "\x1b[K" << std::flush;
        else
            _out << "\r" << std::string(_width() - 1, ' ') << "\r" << line << std::flush;
        _shown = true;
        _last_draw = now;
        return;
    }
    if (_mode != Mode::lines || _text.empty()) return;
    const int step = percent(_fraction) / 10;
    const bool new_step = step > _last_step;
    const bool new_text = _text != _last_line_text && now - _last_draw >= LINE_INTERVAL;
    if (!new_step && !new_text) return;
    _out << percent_text(_fraction) << "  " << printable(_text) << std::endl;
    _last_step = std::max(_last_step, step);
    _last_line_text = _text;
    _last_draw = now;
}

}  // namespace halvane::cli
