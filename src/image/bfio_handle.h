// SPDX-License-Identifier: Apache-2.0
// One of our volumes as a libbfio handle: libbde and libvshadow read what lies below them
// through it, whatever that is (a partition of an E01, a slice of a VHDX...). Read-only: the
// handle's write fails.
#pragma once

#include "platform/volume.h"

#include <libbfio.h>

#include <memory>

namespace vandrel::image {

// A handle the caller frees with libbfio_handle_free; nullptr when libbfio could not make one.
libbfio_handle_t* bfioHandleOver(std::shared_ptr<platform::Volume> volume);

} // namespace vandrel::image
