/*
 * Computes the data folder and its failure reason once, together, on first use, and keeps both for
 * the whole process.
 */
#include "common/data_folder.h"

#include "platform/data_folder.h"

namespace {

struct Folder {
    std::string path;
    std::string error;
};

const Folder& TheFolder()
{
    // Never destroyed, like the endpoint names made of it.
    static const Folder& folder = *new Folder([] {
        std::string base = platform::PublicFolder();
        if (base.empty()) base = platform::CurrentDirectory();
        Folder f;
        std::string why;
        f.path = platform::MakeDataFolder(base, why);
        // On failure the path stays empty, which GetDataFolder returns, and the reason goes to
        // DataFolderError.
        if (f.path.empty()) f.error = "data folder refused: " + why;
        return f;
    }());
    return folder;
}

}  // namespace

const std::string& GetDataFolder()
{
    return TheFolder().path;
}

const std::string& DataFolderError()
{
    return TheFolder().error;
}
