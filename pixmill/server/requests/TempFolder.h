// A temporary folder that is removed, with everything in it, when its holder goes
// (requests and batches), unless it is to be kept. Removal works through folder
// handles and never follows a link, so a link planted inside cannot lead it elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

struct TempFolder {
    TempFolder(std::wstring folderPath, int32_t keepFolder) : path(std::move(folderPath)), keep(keepFolder) {}
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // Removes the folder when path is set and keep is 0; a failure is not reported.
    ~TempFolder();

    std::wstring path;
    int32_t keep;
};

// Creates the virtual folder and its missing parents, each new one 0700: the folders
// hold one request's uploads and results. 0 on success, else the file system's code.
int32_t MakeTempFolder(const std::wstring& path);
