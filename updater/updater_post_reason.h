// The service reason reset of a failed update run.
#pragma once

// On a running system of build 7135 only: takes the entry "ovx-upgrade" out of
// the "custom" information of every package service, so that no package
// keeps waiting for an update that failed. Failures are only logged.
void UPDTPostReasonReset();
