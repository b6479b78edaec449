// The desktop folder of the user running the program, and UTF-8 paths.

#include "merge/desktop.h"

#include "merge/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

TEST(MergeDesktop, Utf8PathsRoundTrip) {
    // The name has a directory, a space and Chinese characters, so a separator lost or a byte
    // converted through the wrong code page shows up in the comparisons below.
    const std::string name = "结算单/2024年 成交明细.xls";
    const fs::path path = merge::path_from_utf8(name);
    EXPECT_EQ(merge::path_to_utf8(path.filename()), "2024年 成交明细.xls");
    // The u8 literal goes through the standard library's own UTF-8 conversion. Comparing with it
    // catches a mistake that path_from_utf8 and path_to_utf8 would both make and so cancel out.
    EXPECT_EQ(path.filename(), fs::path(u8"2024年 成交明细.xls"));
    EXPECT_EQ(merge::path_to_utf8(path), name);
}

#ifndef _WIN32

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned. A nullopt value removes the variable, which is different from
    // setting it to an empty string.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // A variable that did not exist before is removed again, not left behind as an empty one.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // The pointer is kept, not the characters, so the name must outlive the object; the callers
    // pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(MergeDesktop, XdgDesktopDirectory) {
    // The process id keeps two runs at the same time out of each other's folder.
    const fs::path home = fs::temp_directory_path() / ("merge_desktop_test_" + std::to_string(::getpid()));
    fs::create_directories(home / ".config");
    fs::create_directories(home / "cfg");
    struct Case {
        const char* name;
        std::optional<std::string> config_home;  // XDG_CONFIG_HOME, relative to home when not absolute
        const char* file;                        // user-dirs.dirs there; nullptr: none
        fs::path desktop;
    };
    const Case cases[] = {
        {"no user-dirs file", std::nullopt, nullptr, home / "Desktop"},
        {"$HOME form", std::nullopt, "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n",
         home / "桌面"},
        {"absolute, after other entries", std::nullopt,
         "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n  XDG_DESKTOP_DIR=\"/srv/desk top\"\n", "/srv/desk top"},
        {"commented out", std::nullopt, "#XDG_DESKTOP_DIR=\"$HOME/x\"\n", home / "Desktop"},
        {"relative value is ignored", std::nullopt, "XDG_DESKTOP_DIR=\"desk\"\n", home / "Desktop"},
        {"unterminated quote is ignored", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/x\n", home / "Desktop"},
        {"escaped quote", std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", home / "a\"b"},
        {"XDG_CONFIG_HOME is read", (home / "cfg").string(), "XDG_DESKTOP_DIR=\"${HOME}/cfgdesk\"\n",
         home / "cfgdesk"},
        {"relative XDG_CONFIG_HOME is ignored", std::string("cfg"), nullptr, home / "Desktop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This repeats the rule under test to find where the file belongs. The relative "cfg"
        // falls back to .config under home, just as an unset variable does.
        const fs::path config = c.config_home && fs::path(*c.config_home).is_absolute() ? fs::path(*c.config_home)
                                                                                         : home / ".config";
        // The cases share their folders, so the file of an earlier case must go first. Without
        // this the relative XDG_CONFIG_HOME case would find the "escaped quote" file in .config
        // and not get Desktop.
        fs::remove(config / "user-dirs.dirs");
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before desktop_folder reads it.
        if (c.file) std::ofstream(config / "user-dirs.dirs") << c.file;
        // Both guards end with the loop body, so the next case starts from the real environment.
        ScopedEnv home_env("HOME", home.string());
        ScopedEnv config_env("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(merge::desktop_folder(), c.desktop);
        EXPECT_EQ(merge::default_output_path(), c.desktop / u8"修改后.xls");
    }
    fs::remove_all(home);
}

TEST(MergeDesktop, NoHomeIsAnError) {
    ScopedEnv home_env("HOME", std::nullopt);
    EXPECT_THROW(merge::desktop_folder(), merge::Error);
}

#endif

} // namespace
