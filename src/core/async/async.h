#pragma once

#include "core/async/clock.h"
#include "core/async/delay.h"
#include "core/async/event_stream.h"
#include "core/async/lifetime.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/async/timeout.h"
#include "core/async/timer.h"
