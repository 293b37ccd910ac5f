// Progress of long work on standard error: a redrawn bar with the engine's status text on a terminal, plain
// lines at a calm pace in logs and pipes, or nothing at all. The bar's line is erased with an escape code where
// the terminal acts on them, else (an old Windows console) by writing blanks over it. The engine calls status and
// progress from its own thread, so every member is safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

namespace halvane::cli {

class ProgressDisplay {
public:
    enum class Mode { bar, lines, quiet };

    // A bar when standard error is a terminal, lines otherwise, nothing when `quiet`.
    static Mode choose(bool quiet);

    // The bar erases its line with an escape code when standard error's terminal acts on them.
    ProgressDisplay(Mode mode, std::ostream& out);
    ProgressDisplay(Mode mode, std::ostream& out, bool escape_codes);
    // Clears the bar.
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // The line above the work ("Backing up Documents"); resets the figures.
    void begin(const std::string& title);
    void status(const std::string& text);
    // A fraction from 0 to 1; values outside are clamped.
    void progress(double fraction);
    // A line that stays on screen; the bar is redrawn below it.
    void note(const std::string& text);
    // Removes the bar; later output starts on a clean line.
    void finish();

    // The bar line for a width in columns: "[#####-----]  50%  text", cut to fit. Exposed for its tests.
    static std::string bar_line(double fraction, const std::string& text, std::size_t width);

private:
    void _draw(bool force);
    void _clear();
    std::size_t _width() const;

    Mode _mode;
    std::ostream& _out;
    bool _escape_codes;
    std::mutex _mutex;
    std::string _text;
    double _fraction = 0;
    bool _shown = false;  // a bar is on the current line
    std::chrono::steady_clock::time_point _last_draw{};
    int _last_step = -1;  // line mode: the last tenth printed
    std::string _last_line_text;
};

}  // namespace halvane::cli
