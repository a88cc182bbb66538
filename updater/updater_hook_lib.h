// The actions of the pre and post hook tables.
#pragma once

// Re-encrypts the key vault on the second boot partition from the legacy key
// to the new one. 0 on success or when the vault is new already, -1 on failure.
int UpdateKavoPKIVaultKey();
