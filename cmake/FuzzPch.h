// The fuzz targets' precompiled header: the common one. The targets are
// built with their own instrumentation, so they cannot share the libraries'.
#pragma once
#include "CommonPch.h"
