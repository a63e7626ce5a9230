// Umbrella header of libzorvan_ipc.
#pragma once

#include "zorvan/ipc/AndroidAshmem.h"
#include "zorvan/ipc/Channel.h"
#include "zorvan/ipc/SharedMemory.h"
#include "zorvan/log.h"
