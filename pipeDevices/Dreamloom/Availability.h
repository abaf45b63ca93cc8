// What aiAvailability answers: whether a generation service is configured and, detailed,
// what it offers, as one JSON array whose texts are escaped.
#pragma once

#include "pipeDevices/Dreamloom/DreamloomSettings.h"
#include "pipeDevices/Dreamloom/SdLock.h"

#include <string>

namespace dreamloom {

struct AvailabilityRequest {
    bool detailed = false;
    bool refresh = false;
    bool fixMissingHashes = false;
    int timeoutSeconds = 180;
    std::string lockPath; // native path of the generation lock file
};

// Empty when no service is configured or the service cannot be reached; bad answers
// throw Util::BaseException.
std::wstring QueryAvailability(const DreamloomSettings& settings, const AvailabilityRequest& request);

// The model-loading body for a checkpoint title: the configured text (UTF-8) with its
// first "%s" replaced by the escaped title, or the built-in body.
std::string ModelLoadBody(const std::wstring& configured, const std::wstring& title);

// The hash the service reports inside its escaped "info" text: \"sd_model_hash\": \"hex\".
std::string FindReportedHash(const std::string& body);

} // namespace dreamloom
