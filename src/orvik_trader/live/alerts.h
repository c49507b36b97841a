#pragma once
// The alert e-mail of the operator services: settings and runtime facts, the service
// transport, event classification and text, mail delivery and its sender threads, and the
// administrator's remote STOP and START.
#include "orvik_trader/live/alerts/events.h"
#include "orvik_trader/live/alerts/mail.h"
#include "orvik_trader/live/alerts/remote_control.h"
#include "orvik_trader/live/alerts/senders.h"
#include "orvik_trader/live/alerts/settings.h"
#include "orvik_trader/live/alerts/summary.h"
#include "orvik_trader/live/alerts/transport.h"
