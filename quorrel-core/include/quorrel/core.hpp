#pragma once
// Everything the vision core offers.
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/matting.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/session.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/core/unified.hpp"
#include "quorrel/core/unified_refine.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/lowlight.hpp"
