package android.vesk;

import android.vesk.Event;

// Implemented by clients. One-way, so that a slow client never holds the
// service's delivery thread.
interface IEventCallback {
    oneway void OnEvent(in Event event);
}
