/*
 * On Windows, swaps the buffers of std::cout and std::cerr for ones that turn UTF-8 into UTF-16
 * for the console. Written bytes gather in pending_ until a flush or 4096 bytes call sync(), which
 * sends the whole characters and keeps a cut-off tail. The constructor replaces a stream's buffer
 * only if its handle is a console, and the destructor puts the old one back. On other systems both
 * do nothing.
 */
#include "console_output.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

namespace {

// Holds back the bytes of a character cut off at the end of a write until the rest arrives.
class ConsoleBuffer final : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ~ConsoleBuffer() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) pending_ += char(c);
        if (pending_.size() >= 4096) sync();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, size_t(n));
        if (pending_.size() >= 4096) sync();
        return n;
    }
    int sync() override {
        const size_t whole = complete_prefix();
        if (whole == 0) return 0;
        const int units = MultiByteToWideChar(CP_UTF8, 0, pending_.data(), int(whole), nullptr, 0);
        std::wstring text(size_t(units), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, pending_.data(), int(whole), text.data(), units);
        // Removed before the write, so text whose write fails is not sent again by a later sync().
        pending_.erase(0, whole);
        for (const wchar_t* p = text.data(); units > 0 && p < text.data() + text.size();) {
            DWORD written = 0;
            const DWORD chunk = DWORD(std::min<size_t>(text.data() + text.size() - p, 8192));
            // A call may take fewer units than offered, so p advances by what was written; zero
            // counts as failure, or the loop would not end.
            if (!WriteConsoleW(console_, p, chunk, &written, nullptr) || written == 0) return -1;
            p += written;
        }
        return 0;
    }

private:
    // The bytes up to the last whole UTF-8 character.
    size_t complete_prefix() const {
        const size_t n = pending_.size();
        // Looks for the last lead byte. If "开" (E5 BC 80) is cut after BC, E5 is found at back = 2
        // and needs 3 bytes, so n - 2 is returned.
        for (size_t back = 1; back <= 3 && back <= n; ++back) {
            const unsigned char c = static_cast<unsigned char>(pending_[n - back]);
            if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return length > back ? n - back : n;
        }
        return n;
    }

    HANDLE console_;
    std::string pending_;
};

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace

struct ConsoleOutput::Streams {
    std::unique_ptr<ConsoleBuffer> out, err;
    std::streambuf* old_out = nullptr;
    std::streambuf* old_err = nullptr;
};

ConsoleOutput::ConsoleOutput() : streams_(new Streams) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(out)) {
        streams_->out = std::make_unique<ConsoleBuffer>(out);
        streams_->old_out = std::cout.rdbuf(streams_->out.get());
    }
    if (is_console(err)) {
        streams_->err = std::make_unique<ConsoleBuffer>(err);
        streams_->old_err = std::cerr.rdbuf(streams_->err.get());
    }
}

ConsoleOutput::~ConsoleOutput() {
    // Flushed while the console buffers are still installed; the old ones must be back before
    // streams_ is deleted, or the streams would point at freed buffers.
    std::cout.flush();
    std::cerr.flush();
    if (streams_->out) std::cout.rdbuf(streams_->old_out);
    if (streams_->err) std::cerr.rdbuf(streams_->old_err);
    delete streams_;
}

#else

ConsoleOutput::ConsoleOutput() = default;
ConsoleOutput::~ConsoleOutput() = default;

#endif
