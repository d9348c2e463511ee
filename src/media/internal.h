// Shared between the media identification and the renderer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "media/media.h"
#include "platform/fd.h"
#include "platform/rootfs.h"
#include "workflow/workflow.h"

namespace zek::media {

// Opens the media file at rel beneath the root for reading (a checked path,
// no link followed, never blocking on a FIFO).
Result<platform::OwnedFd> OpenMedia(const platform::RootDir& root, std::string_view rel);
// Identifies the open file from its start and hashes it whole; the offset is
// left at its end.
Result<workflow::Media> Identify(int fd, std::string_view rel);

}  // namespace zek::media
