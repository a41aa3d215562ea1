// What makes two FIT files the same activity, and the local id and file name an imported
// activity gets from it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fit/decoder.h"

namespace trevolo {

// "fit:MANUFACTURER:PRODUCT:SERIAL:TIME_CREATED" (decimal numbers of the file_id message) when
// file_id has a serial number and a creation time; else "sha256:" and the lower-case hex
// SHA-256 of bytes, the whole file.
std::string FileIdentity(const fit::FitFile& file, std::span<const uint8_t> bytes);

// The identity that file_id gives alone ("fit:..." as above); nullopt when it lacks a serial
// number or a creation time, and only the bytes tell.
std::optional<std::string> FileIdIdentity(const fit::FileIdMessage& id);

// The activity id of an imported activity: negative (the remote service's ids are positive),
// of magnitude below 2^53 (exact as a JSON number in a browser), derived from the identity
// alone, so it is the same on every run and machine: minus the first 53 bits of the SHA-256
// of identity, and -1 should they all be zero.
int64_t LocalActivityId(const std::string& identity);

// The file name of an imported activity's copy in the data folder: "import-N.fit", N the
// magnitude of its id (never beginning with "-").
std::string LocalFileName(int64_t local_id);

}  // namespace trevolo
