// The test binaries' precompiled header: the common one and GoogleTest.
#pragma once
#include "CommonPch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
