#include "Journal.h"

#include "KnockSettings.h"
#include "PeerJournal.h"

namespace knockcore {

void AppendJournalLine(std::string_view line) {
    kzpeer::AppendJournalLine(kJournalFileName, line);
}

}  // namespace knockcore
