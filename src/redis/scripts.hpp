#pragma once
// The store's Lua scripts: their text, what each takes and answers, and the commands that run them.
//
// Every write gives a slot a version of its own, drawn at random by the writer (63 bits), not the
// next number: a process that kept a slot at some version can then never meet that version on a
// state it did not see, whether a login replaced the slot, the slot expired and was made again, or a
// failover lost the write that made it (a counter would hand the same number to the next write).
//
// Two processes playing one player at once take turns: the one whose commit found the slot changed
// claims the next turn (the slot's field "turn": "<process>:<until>", in Redis's Unix milliseconds),
// and until it commits, the other's commits are answered as if the slot had changed. Without turns a
// process that commits straight from the slot it kept could win every time, and the other, which has
// to read first, would run out of attempts. A turn that would last longer from now than a turn lasts
// (the clock of a replica that took over runs behind) has lapsed. (A field, not a key of its own: a
// script of two keys is refused while its slot moves between cluster nodes.)
//
// Every write also keeps, in the field "recent", a fingerprint of each of the slot's last eight
// versions, newest first, and every commit refused on an existing slot the fingerprint of the
// version it would have written in the field "refused" (the last four). A fingerprint is the
// version's last nine digits written in six base-36 digits, space-separated, so that both fields
// stay within the 64 bytes of a value that Redis packs (see commit_protocol.hpp); a commit brings
// its new version's (Fingerprint), which the script would spend a microsecond on: a process whose commit went
// unanswered can then tell whether it applied, even after later writes moved the version on
// (kResolve). It also keeps, in the field "w:<process>", the last version each process wrote
// ("<version>:<the commit's deadline, Unix ms in Redis's clock>"): a process asks of its own commit while it
// holds the player (nothing else it commits for the player can come between), so that answers what the
// versions kept no longer can. One commit in 32 drops the fields of processes that wrote nothing for a day,
// and notes when in "wpruned": a process missing from a slot so pruned may have written long ago.
//
// Scripts run by their SHA once loaded (`Load`); a node that lost them (a restart, a replica that
// took over) answers NOSCRIPT, and the store sends the script's text instead (EVAL loads it again).
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "redis/connection.hpp"

namespace qorm::redis {

enum class Script : size_t {
    // KEYS[1] slot, KEYS[2] its rounds (a list, oldest first: appending is the cheap end of Redis's packed
    // lists), KEYS[3], KEYS[4] and KEYS[5] the outbox of its
    // hash slot (a sorted set of round ids by the time they were added, and a hash of the rounds by
    // id); ARGV[1] version read, ARGV[2] the slot's life (seconds; negative: the sender renewed it
    // lately, and it is left as it is), ARGV[3] the sender's deadline (Unix
    // milliseconds, in Redis's clock), ARGV[4] the new version, ARGV[5] the sending process, ARGV[6]
    // how long a claimed turn lasts (milliseconds), ARGV[7] rounds kept, ARGV[8] their time to live
    // (seconds; negative: the sender renewed it lately, and only a list the script makes gets it), ARGV[9] at
    // most so many rounds in the outbox (0: none go there), ARGV[10] the
    // number n of rounds, ARGV[11] and ARGV[12] the player's entry in KEYS[5], the players that
    // owe calls to an operator's wallet ("": unchanged, "0": none owed, else the Unix millisecond
    // the first is due; the member), ARGV[13] the fingerprint of ARGV[4] (Fingerprint), then n
    // (round id, round) pairs, then field, value pairs, then g fields to delete, and last the
    // number g (no pair and no field to delete: only confirms the version; g comes last so that
    // the sender writes each argument as it goes). Once applied, the rounds are appended to the
    // list (trimmed back to the last ARGV[7] once it holds 16 more, its life renewed) and, with
    // ARGV[9], added to the outbox unless it is full (then the slot's
    // field "unstreamed" counts them).
    // 1: applied (and "recent" brought up to date; the turn, if the sender held it, over); 0: the
    // slot went away, or it is
    // another process's turn; 2: the slot changed, and the next turn is the sender's; -1: it ran
    // after the deadline, when the sender had already answered that the operation failed (Redis was
    // held up and ran it late): not applied, so that a failure answer never hides a spin played.
    kCommit,
    // KEYS[1] slot; ARGV[1] idle seconds, ARGV[2] the new version, then field, value pairs: the slot
    // written afresh when there is none, 1; else 0, nothing written (a login never replaces a
    // player).
    kCreate,
    // KEYS[1] uid counter; ARGV[1] the uid before the first: the next uid.
    kUid,
    // KEYS[1] slot; ARGV[1] idle seconds, ARGV[2] the version the reader holds the slot at ("" for
    // none). The slot's idle deadline moved, and: 1 when it is still at ARGV[2]; else the whole
    // slot as HGETALL answers it (field, value, ...); nil when there is no slot.
    kRead,
    // KEYS[1] slot; ARGV[1] the version a commit read, ARGV[2] the version it would have written,
    // ARGV[3] a new version, ARGV[4] the process that sent it. Whether that commit applied: 1 it did
    // (the slot is at ARGV[2], or "recent" names it, or the process's own "w:" field); 0 it did not
    // and never will (the slot went away; "refused" names it; it is not in "recent" though that
    // holds every version since ARGV[1], or "recent" is not full; the process's field names another
    // write, or none on a slot never pruned; or the slot is still at ARGV[1], and is moved to
    // ARGV[3] without another change, so that the commit, should it still arrive, finds it
    // changed); -2 unknown (more writes since than "recent" keeps, and no process named, or none
    // of its field on a pruned slot).
    kResolve,
};
inline constexpr size_t kScriptCount = 5;

// The scripts' SHAs, once loaded on the nodes.
class Scripts {
  public:
    // PING, then SCRIPT LOAD of each script in order: what Loaded takes the replies of.
    static std::vector<Command> LoadBatch();
    // The SHAs from the replies to LoadBatch (the PING's first). False when a reply is not one.
    bool Loaded(const std::vector<Reply>& replies);

    // Adds to `batch` the EVALSHA (EVAL before the scripts were loaded) of `script` on the first
    // `keys` (1 to 5) of `keysAndArgs`, all of one hash slot.
    void Run(Batch& batch, Script script, const std::vector<std::string>& keysAndArgs, size_t keys = 1) const;
    // Begins the same command in `batch`: its keys and arguments follow, then Batch::End.
    void Begin(Batch& batch, Script script, size_t keys) const;
    // Turns a batch that begins with a Run command into one that begins with the EVAL of the
    // script's text (after a NOSCRIPT answer); false when it was one already.
    static bool ToSource(Script script, Batch& batch);

  private:
    std::vector<std::string> shas_;
};

// The fingerprint of a version in "recent" and "refused": its last nine decimal digits as a number,
// in six base-36 digits (0-9, a-z), as the scripts' own `fp` writes it.
std::string Fingerprint(int64_t version);

// Whether an error reply says the node lacks the script.
bool IsNoScript(const redisReply& reply);

}  // namespace qorm::redis
