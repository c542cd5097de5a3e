#pragma once
// The keys the mappers read from their documents: a loader skips every other
// key, with all its value holds, while it parses, so a document costs memory
// for what a mapper may read and not for what it never looks at. One set for
// every kind of document; a key is listed once. A writer's new key must be
// added here, or its value never loads back (DocumentKeysTest checks the keys
// the writers write). Immutable after first use; any thread.
#include <string_view>

bool isReadDocumentKey(std::string_view key);
