// The actions of the pre-update and post-update hook tables. Each runs in a
// child of its own; 0 is success, anything else the code it fails with.
#pragma once

#include <cstddef>
#include <cstdio>

// Prepares a running virtual-machine cluster for the new version: 0, or the
// updater code 56, 57 or 58 of a refused preparation.
int UPDTPreHookCCC();
// Rolls back the cluster's upgrade preparation: 0, or -1.
int UPDTPostHookCCC();
// Re-encrypts the key vault on the second boot partition from the legacy key
// to the new one. 0 on success or when the vault is new already, -1 on failure.
int UpdateKavoPKIVaultKey();

// On the active node of a healthy HA pair with the built-in HA function: adds
// the "UPDT_PRE" branch to the message handler script, sends the script to the
// peer and triggers the branch there. 0 done or not applicable, -1 failure.
int UPDTPreHookHAAis();
// The same for the HA package "Failover": adds the patch-check branch and
// sends the script to the peer. 0 done or not applicable, -1 failure.
int UPDTPreHookHAPkgAis();
// On an HA node: copies the peer's disk information file into place. Always 0.
int UPDTPreHookHAInfoHd();

// On the active node of an HA pair: copies the local KPTI mitigation setting
// to the passive node. 0 done or not applicable, -1 failure.
int UPDTPreHookKPTI();
// Asks the peer to set its KPTI mitigation and waits for its answer: 1 when
// the peer answered success, 0 otherwise.
int HARemoteKPTISet(bool enable);

// The buffer UPDTBufPrintf formats into.
inline constexpr size_t UPDT_BUF_PRINTF_SIZE = 512;
// Formats into buffer (UPDT_BUF_PRINTF_SIZE bytes): the length, or -1 when
// the text does not fit or cannot be formatted.
int UPDTBufPrintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads stream to its end into one new zero-terminated string (*out, freed
// with free); out must point at null. The size with the terminating zero, or
// 0 on failure (nothing allocated).
size_t UPDTStreamReadAll(FILE* stream, char** out);
