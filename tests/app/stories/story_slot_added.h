#pragma once

// One slot more after the story table's own, for the story tests built
// with it (story_slot_added.cmake): a text a feed gives all its stories
// alike, with a two-byte length. It is the table's sixteenth slot.
#define VIRELOFT_STORY_EXTRA_TEXT_SLOTS(X) X(FeedContact, feedContact, 2, true, false, given)
