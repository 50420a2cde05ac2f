#pragma once

// Board hook called first by main; nothing to do on this board.
void custom_startup();
