#include "common/data_folder.h"

#include "platform/data_folder.h"

const std::string& GetDataFolder()
{
    // Never destroyed, like the endpoint names made of it.
    static const std::string& folder = *new std::string([] {
        std::string base = platform::PublicFolder();
        if (base.empty())
            base = platform::CurrentDirectory();
        return platform::MakeDataFolder(base);
    }());
    return folder;
}
