// The barrier's keys and transactions in etcd. Every key lives under
// /flockgate/NAME/ and is attached to a participant's lease, so a barrier
// leaves nothing behind once its participants have gone:
//
//   arrived/ID  value: the count. One per participant still waiting in the
//               episode being gathered; the count of this range is the
//               number of live arrivals, and their create revisions are
//               the order of arrival.
//   joined/ID   written with arrived/ID and removed only by this
//               participant's withdrawal or by its lease: tells a
//               participant, after a failover, that its arrival took effect
//               and at which revision.
//   waiting/ID  value: the protocol, "2". Written with arrived/ID and
//               removed with it by the release (not by a withdrawal): tells
//               a participant that it was released when the history that
//               would say so has been compacted away. An arrival is made
//               only where every waiting/ key names this protocol (or none
//               is left): one that names another is refused at once.
//   label/ID    value: the arrival's wall-clock time in Unix milliseconds, a
//               space, the participant's label (label.h). Written at the
//               top of the arrival's transaction, where etcd checks the
//               right to write, and left to the lease; read only by
//               people (--list, a time-out's line), matched to arrived/ID.
//               A participant of a release before labels writes none, and
//               none reads it.
//   gate        written by every arrival, withdrawal and release (value: the
//               writer's ID); a release is valid only if the gate has not
//               moved since the releaser counted, so exactly one releases.
//   released    written by each release (value: the releaser's ID), in the
//               same transaction that removes the released arrivals: the
//               first N by create revision (by key where they lie in more
//               runs of keys than one transaction holds).
//
// ID is the participant's lease ID, 16 hexadecimal digits, chosen by the
// participant itself. A participant knows it was released when its arrived
// key is deleted at a revision at which `released` was written too.
//
// 1.1.0 spoke protocol 1, the same but for waiting/ID, which it neither
// writes nor removes, and released the first N by key. Its participants
// meet these: they count and compare arrived/ alone; a waiter of this
// protocol released by theirs keeps its waiting/ID, which, once the history
// has gone, is what tells that release from a withdrawal (joined/ID gone
// too) and from the lease's end (everything gone).
#ifndef FLOCKGATE_ETCD_PROTOCOL_H
#define FLOCKGATE_ETCD_PROTOCOL_H

#include <cstdint>
#include <string>

#include "cluster.h"

struct Barrier {
    Cluster &cluster;
    std::string prefix; // /flockgate/NAME/
    int32_t n;          // the count this participant gives
    int64_t lease;      // its lease, which is also its ID
    std::string id;     // the lease as 16 hex digits
    int64_t ttl;
    std::string label = {}; // label/ID's value; none written where empty

    std::string arrived_key() const { return prefix + "arrived/" + id; }
    std::string joined_key() const { return prefix + "joined/" + id; }
    std::string waiting_key() const { return prefix + "waiting/" + id; }
    std::string label_key() const { return prefix + "label/" + id; }
    std::string gate_key() const { return prefix + "gate"; }
    std::string released_key() const { return prefix + "released"; }
    std::string arrivals() const { return prefix + "arrived/"; }
    std::string waitings() const { return prefix + "waiting/"; }
};

// The protocol this build speaks, as its waiting/ID says. A later release
// that meets this one writes the same; one that cannot, another number.
constexpr char protocol_version[] = "2";

// A participant's ID in its keys: its lease as 16 hexadecimal digits.
std::string id_of(int64_t lease);

// The key just past every key that starts with prefix.
std::string prefix_end(const std::string &prefix);

// Grants the participant's lease under an ID of its own choosing, so a
// grant repeated after a failover is recognised.
CallResult grant_lease(Barrier &barrier, Clock::time_point until);
CallResult revoke_lease(Barrier &barrier, Clock::time_point until);

struct Arrival {
    enum Kind { arrived, mismatch, other_protocol } kind = arrived;
    int64_t revision = 0;       // of the arrival
    int64_t count = 0;          // live arrivals right after it (read back at its revision)
    bool released = false;      // a repeated arrival that a release took already
    std::string their_count;    // with mismatch: what the waiting ones say
    std::string their_protocol; // with other_protocol: what a waiting one's waiting/ID says
};

// Records the arrival, unless participants with another count, or of a
// protocol this one does not meet, are waiting.
CallResult arrive(Barrier &barrier, Clock::time_point until, Arrival &arrival);

// The live arrivals right after `revision`, read from its history by
// `until`; `otherwise` where that read gets no answer in time.
int64_t count_at(Barrier &barrier, Clock::time_point until, int64_t revision, int64_t otherwise);

// The place in its episode of an arrival that counted `count` live
// arrivals: past n, the release takes the first n, and it counts in the
// next episode.
int64_t place_in_episode(int64_t count, int32_t n);

// Releases while at least n have arrived: the first n arrivals (by create
// revision) in one transaction. Sets self_released when this participant's
// own arrival was among them.
CallResult release_while_complete(Barrier &barrier, const Arrival &arrival, Clock::time_point until,
                                  bool &self_released);

enum class Withdrawal { withdrawn, gone };
// Removes this participant's arrival, unless the release (or the lease's
// end) came first; `revision` is the cluster's once it was done.
CallResult withdraw(Barrier &barrier, int64_t arrival_revision, Clock::time_point until,
                    Withdrawal &outcome, int64_t &revision);

// Where this participant's arrival stands.
enum class Standing { waiting, released, withdrawn, expired, removed };

// Why this participant's arrival was deleted at `revision`, read from the
// history at that revision; where compaction has removed it, from the keys
// as they are now (see standing_now).
CallResult why_deleted(Barrier &barrier, int64_t arrival_revision, int64_t revision,
                       Clock::time_point until, Standing &standing);

// Where the arrival stands now, from the keys alone, without history. With
// waiting, everything up to *now_revision is known. An arrival gone while
// joined/ID is there was released: by a release of this protocol, which
// took waiting/ID too, or of 1.1.0's, which leaves it.
CallResult standing_now(Barrier &barrier, int64_t arrival_revision, Clock::time_point until,
                        Standing &standing, int64_t &now_revision);

#endif
