#pragma once
// A Windows console shows the bytes a program writes in its own code page, so UTF-8 text comes out
// garbled there (in code page 936 and, through the C library's byte-wise writes, in 65001 too).

// While alive, standard output and standard error that are consoles get the text as UTF-16
// through WriteConsoleW; redirected ones, and every stream elsewhere, keep getting UTF-8 bytes.
class ConsoleOutput {
public:
    ConsoleOutput();
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

private:
    struct Streams;
    Streams* streams_ = nullptr;
};
