/* SPDX-License-Identifier: ISC */
#include "sockbuf_layer.h"

#include <errno.h>

int
layer_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
	sbiod->sbiod_pvt = arg;
	return 0;
}

int
layer_remove(Sockbuf_IO_Desc *sbiod)
{
	sbiod->sbiod_pvt = NULL;
	return 0;
}

int
layer_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg)
{
	return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

int
layer_close(Sockbuf_IO_Desc *sbiod)
{
	(void)sbiod;
	return 0;
}

int
layer_would_block(int error)
{
	return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
