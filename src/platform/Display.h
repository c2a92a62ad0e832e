#pragma once

// Whether the gateway can show a window: a display to show it on, and no platform plugin that
// shows nothing (QT_QPA_PLATFORM=offscreen or minimal).
bool DisplayAvailable();
