/* SPDX-License-Identifier: ISC */
/*
 * The parts every pass-through layer of liblber's socket buffer shares:
 * its record is the argument it is added with, it passes every control
 * down, and closing it closes nothing (the socket's own layer does).
 */
#ifndef QUORVEL_SOCKBUF_LAYER_H
#define QUORVEL_SOCKBUF_LAYER_H

#include <lber.h>

int layer_setup(Sockbuf_IO_Desc *sbiod, void *arg);
int layer_remove(Sockbuf_IO_Desc *sbiod);
int layer_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg);
int layer_close(Sockbuf_IO_Desc *sbiod);

/* Whether a failed read or write only asks to be tried again. */
int layer_would_block(int error);

#endif
