// The common set plus GoogleTest and GMock, shared by every test executable.
#pragma once

#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
