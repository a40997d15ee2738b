#include "common/data_folder.h"

#include "platform/data_folder.h"

const std::string& GetDataFolder()
{
    static const std::string folder = [] {
        std::string base = platform::PublicFolder();
        if (base.empty())
            base = platform::CurrentDirectory();
        return platform::MakeDataFolder(base);
    }();
    return folder;
}
