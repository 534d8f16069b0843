#pragma once
// Camera capture in one include: listing, opening, format choice, frame reading, error texts.
#include "quorrel/windows/camera_error.hpp"
#include "quorrel/windows/camera_format.hpp"
#include "quorrel/windows/camera_list.hpp"
#include "quorrel/windows/camera_open.hpp"
#include "quorrel/windows/camera_records.hpp"
#include "quorrel/windows/frame_read.hpp"
#include "quorrel/windows/media_platform.hpp"
