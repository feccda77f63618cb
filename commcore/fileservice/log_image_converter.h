#pragma once
#include <cstdint>
#include <string>

// Converters of received log-drive images (drives 3 and 4) into text files in
// `out_folder` (which ends with '/'), one per file found in the image, with
// the caller's log-file option word. Two record layouts exist; each returns 1
// when the image was read completely and every output file written, else 0.
int ConvertLogImage1(const std::string& image, const std::string& out_folder, uint32_t option);
int ConvertLogImage2(const std::string& image, const std::string& out_folder, uint32_t option);
