// Public interface of the device client library (the Halcyra host protocol).
#pragma once

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvstatus.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvnode.h"
#include "qvhalcy/qvfilter.h"
#include "qvhalcy/qvschedule.h"
#include "qvhalcy/qvusdt.h"
#include "qvhalcy/qvhalcyra.h"
