// Standard input's terminal switched to a reading mode for the life of the object: echo
// off, and with raw also line mode off (one key at a time). The saved mode comes back
// when the object ends and also when a terminating signal (Ctrl+C, Ctrl+\, hang-up,
// SIGTERM) arrives meanwhile, so a console never leaves its terminal without echo.
// When standard input is no terminal nothing changes.
#pragma once

class TermMode {
  public:
    explicit TermMode(bool raw);
    ~TermMode();
    TermMode(const TermMode&) = delete;
    TermMode& operator=(const TermMode&) = delete;

    // True when the terminal's mode was changed (standard input is a terminal).
    bool IsTerminal() const { return active_; }
    // Drops what was typed but not read yet, in the terminal and in stdin's buffer.
    void DiscardInput();

  private:
    bool active_ = false;
};
