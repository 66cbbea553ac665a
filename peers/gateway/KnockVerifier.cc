/*
 * Decides whether a received knock is accepted, and remembers accepted ones per client so that
 * each counts once. SetClients must supply the clients before Check can accept anything;
 * KnownClientsOf prepares them from the registry rows. Check goes from form to client, tag, time
 * and nonce, and the first failure sets the verdict and returns. Only a knock that passed every
 * check is stored, so packets with a bad tag cannot fill a client's memory.
 */
#include "KnockVerifier.h"

namespace kzgateway {

// Builds the new map aside and then replaces the old one. That ends the life of the old entries,
// so the client pointer of an earlier Decision must not be used after this call.
void KnockVerifier::SetClients(std::vector<KnownClient> clients) {
    std::map<kzknock::ClientId, Entry> next;
    for (KnownClient& client : clients) {
        std::optional<kzknock::ClientId> id = kzknock::ClientIdFromHex(client.publicKeyMd5);
        if (!id)
            continue;
        Entry entry{std::move(client), {}};
        // The history moves over only with an unchanged key.
        auto old = clients_.find(*id);
        if (old != clients_.end() && old->second.client.key == entry.client.key)
            entry.seen = std::move(old->second.seen);
        next[*id] = std::move(entry);
    }
    clients_ = std::move(next);
}

Decision KnockVerifier::Check(std::span<const std::uint8_t> packet, std::int64_t now) {
    Decision decision;
    // ParseKnock writes its reason straight into the decision; the verdict is still the default,
    // kMalformed.
    std::optional<kzknock::KnockFields> fields = kzknock::ParseKnock(packet, &decision.reason);
    if (!fields) {
        decision.reason = "not a knock: " + decision.reason;
        return decision;
    }
    decision.fields = std::move(*fields);
    const kzknock::KnockFields& knock = decision.fields;
    auto found = clients_.find(knock.clientId);
    if (found == clients_.end()) {
        decision.verdict = Verdict::kUnknownClient;
        decision.reason = "unknown client";
        return decision;
    }
    Entry& entry = found->second;
    decision.client = &entry.client;
    if (!kzknock::VerifyKnockTag(packet, entry.client.key)) {
        decision.verdict = Verdict::kBadTag;
        decision.reason = "tag does not verify";
        return decision;
    }
    // Differences are taken apart from the limits of int64, which a packet may carry.
    const bool tooOld = knock.timestamp < now && now - windowSeconds_ > knock.timestamp;
    // Both limits are inclusive: with a window of 30 and now at 1000, times 970 to 1030 pass,
    // while 969 and 1031 are refused.
    const bool tooNew = knock.timestamp > now && knock.timestamp - windowSeconds_ > now;
    if (tooOld || tooNew) {
        decision.verdict = Verdict::kOutOfWindow;
        decision.reason = std::string("time ") + (tooOld ? "older" : "newer") + " than " +
                          std::to_string(windowSeconds_) + " s from now";
        return decision;
    }
    Seen& seen = entry.seen;
    // The set is ordered by time, so expired entries are at the front and the loop can stop at the
    // first one still inside the window.
    while (!seen.nonces.empty() && seen.nonces.begin()->first < now - windowSeconds_)
        seen.nonces.erase(seen.nonces.begin());
    const std::pair<std::int64_t, kzknock::Nonce> key{knock.timestamp, knock.nonce};
    if (seen.nonces.count(key) != 0 ||
        (seen.forgottenUpTo && knock.timestamp <= *seen.forgottenUpTo)) {
        decision.verdict = Verdict::kReplayed;
        decision.reason = seen.nonces.count(key) != 0 ? "nonce seen before"
                                                      : "older than nonces already forgotten";
        return decision;
    }
    seen.nonces.insert(key);
    // When the set is over its limit, the oldest entry goes and its time becomes the floor. With a
    // limit of 2 and times 100, 101 and 102, 100 is dropped; from then on any knock at 100 or
    // earlier is refused, even with a fresh nonce.
    while (seen.nonces.size() > maxNonces_) {
        seen.forgottenUpTo = seen.nonces.begin()->first;
        seen.nonces.erase(seen.nonces.begin());
    }
    decision.verdict = Verdict::kAccepted;
    return decision;
}

// May include expired nonces, because Check prunes only the client whose knock it is handling.
std::size_t KnockVerifier::RememberedNonces() const {
    std::size_t count = 0;
    for (const auto& [id, entry] : clients_)
        count += entry.seen.nonces.size();
    return count;
}

std::vector<KnownClient> KnownClientsOf(const std::vector<kzpeer::ClientRecord>& records,
                                        const std::string& serverPrivateKey) {
    std::vector<KnownClient> clients;
    for (const kzpeer::ClientRecord& record : records) {
        std::optional<kzknock::ClientId> id = kzknock::ClientIdFromHex(record.publicKeyMd5);
        if (!id)
            continue;
        std::optional<kzknock::KnockKey> key =
            kzknock::DeriveKnockKey(serverPrivateKey, record.publicKey, *id);
        // A row without a usable key is skipped alone and does not keep the other clients out.
        if (key)
            clients.push_back({record.deviceId, record.uid, record.publicKeyMd5, *key});
    }
    return clients;
}

}  // namespace kzgateway
