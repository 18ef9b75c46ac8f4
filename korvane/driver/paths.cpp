#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "korvane/driver/driver.hpp"

namespace korvane {

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') {
        return path;
    }
    std::string home;
    if (const char* env = std::getenv("HOME")) {
        home = env;  // set but empty still counts as set
    } else {
        // getpwuid_r keeps this safe beside other threads that look up users.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr) {
            return path;  // no home folder to be had: leave the path as it is
        }
        home = found->pw_dir;
    }
    return home + path.substr(1);
}

std::string createFilePath(const std::string& folder, const ChannelDetectionResult& record) {
    std::string path = folder;
    path += "/channel_";
    path += std::to_string(record.Row);
    path += '_';
    path += std::to_string(record.Col);
    path += ".txt";
    return path;
}

}  // namespace korvane
