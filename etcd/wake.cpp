/*
 * Registers a wait with its source for one scope.
 */
#include "wake.h"

WakeOnNews::WakeOnNews(NewsSource &source, Wakeable &wait) : source_(source) {
    source_.wake_on_news(&wait);
}

// No earlier wait is restored, so don't nest two.
WakeOnNews::~WakeOnNews() { source_.wake_on_news(nullptr); }
