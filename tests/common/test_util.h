/*
 * Reads a data folder's log files for tests. LogFiles lists the files named QmDaqDaemon_*.log in
 * name order, ReadFile returns one file's bytes, and AllLogText joins every listed file in that
 * order. The folder defaults to GetDataFolder().
 */
#pragma once
// Small helpers shared by the common tests.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/data_folder.h"

namespace qmtest {

// Log files of this process's data folder, sorted by name.
inline std::vector<std::filesystem::path> LogFiles(const std::string& folder = GetDataFolder())
{
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        // rfind with position 0 is a prefix test; other files in the folder are ignored.
        if (n.rfind("QmDaqDaemon_", 0) == 0 && e.path().extension() == ".log") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string ReadFile(const std::filesystem::path& p)
{
    // Opened in binary mode so the text is returned byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline std::string AllLogText(const std::string& folder = GetDataFolder())
{
    std::string all;
    for (const auto& p : LogFiles(folder))
        all += ReadFile(p);
    return all;
}

}  // namespace qmtest
