// The row under the "Balance" label of the main page: the spendable amount in large type
// with the ticker, and at the row's right end the grey line of money arriving and mined
// coins unlocking, with its tooltip. Drawn from the frame's view alone.
#pragma once


namespace klov {

struct StatusView;

void balance_panel(const StatusView& view);

}  // namespace klov
