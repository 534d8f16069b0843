#pragma once
// Camera capture in one include: listing, opening, format choice, frame reading, error texts.
#include "quorrel/capture/camera_error.hpp"
#include "quorrel/capture/camera_format.hpp"
#include "quorrel/capture/camera_list.hpp"
#include "quorrel/capture/camera_open.hpp"
#include "quorrel/core/camera_records.hpp"
#include "quorrel/capture/frame_read.hpp"
#include "quorrel/capture/media_platform.hpp"
