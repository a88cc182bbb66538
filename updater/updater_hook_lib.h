// The actions of the pre-update and post-update hook tables. Each runs in a
// child of its own; 0 is success, anything else the code it fails with.
#pragma once

// Prepares a running virtual-machine cluster for the new version: 0, or the
// updater code 56, 57 or 58 of a refused preparation.
int UPDTPreHookCCC();
// Rolls back the cluster's upgrade preparation: 0, or -1.
int UPDTPostHookCCC();
// Re-encrypts the key vault on the second boot partition from the legacy key
// to the new one. 0 on success or when the vault is new already, -1 on failure.
int UpdateKavoPKIVaultKey();
