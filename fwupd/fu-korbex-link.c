/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-korbex-link.h"

#define FU_KORBEX_REPORT_KIND 0x05

/* loader commands */
#define FU_KORBEX_CMD_WRITE_DATA     0x03
#define FU_KORBEX_CMD_ERASE	     0x04
#define FU_KORBEX_CMD_FINISH	     0x07
#define FU_KORBEX_CMD_WRITE_RECORD   0x0B
#define FU_KORBEX_CMD_QUERY_LOADER   0xC1
#define FU_KORBEX_CMD_SAVE_HEAD	     0xC2
#define FU_KORBEX_CMD_CHECK_BLOCK    0xC3
#define FU_KORBEX_CMD_SET_IMAGE_INFO 0xC4

/* command report: kind, code, flags, payload length, payload CRC, value, address */
#define FU_KORBEX_CMD_OFFSET_CODE	1
#define FU_KORBEX_CMD_OFFSET_FLAGS	3
#define FU_KORBEX_CMD_OFFSET_LENGTH	5
#define FU_KORBEX_CMD_OFFSET_CRC	7
#define FU_KORBEX_CMD_OFFSET_VALUE	9
#define FU_KORBEX_CMD_OFFSET_ADDRESS	13
#define FU_KORBEX_CMD_OFFSET_PAYLOAD	17
#define FU_KORBEX_CMD_PAYLOAD_MAX	47
#define FU_KORBEX_CMD_SHORT_PAYLOAD_MAX 46

/* reply: 0, kind, status, echoed code, ..., echoed address, data */
#define FU_KORBEX_REPLY_OFFSET_STATUS  2
#define FU_KORBEX_REPLY_OFFSET_CODE    4
#define FU_KORBEX_REPLY_OFFSET_ADDRESS 14
#define FU_KORBEX_REPLY_OFFSET_DATA    18
#define FU_KORBEX_REPLY_DATA_MAX       46

/* every wait is bounded: reads for one acknowledged piece, reads while an erase runs
 * (well under a second for one unit; 50 reads are 10 s at the 200 ms time-out), sends
 * of one refused record, reads of the version reply */
#define FU_KORBEX_ACK_READS	  20
#define FU_KORBEX_ERASE_READS	  50
#define FU_KORBEX_RECORD_ATTEMPTS 8
#define FU_KORBEX_VERSION_READS	  10

#define FU_KORBEX_QUERY_LOADER_DELAY_MS 16
#define FU_KORBEX_FINISH_DELAY_MS	2000

#define FU_KORBEX_BLOCK_SIZE	   4096u
#define FU_KORBEX_LEADING_SIZE	   47u
#define FU_KORBEX_RECORD_COUNT	   67u
#define FU_KORBEX_RECORD_SIZE	   60u
#define FU_KORBEX_TRAILING_SIZE	   29u
#define FU_KORBEX_TRAILING_OFFSET  4067u
#define FU_KORBEX_ERASE_UNIT	   4096u
#define FU_KORBEX_IMAGE_INFO_MAX   16u
#define FU_KORBEX_LOADER_PARAMS_SZ 16u

typedef enum {
	FU_KORBEX_BLOCK_EQUAL,
	FU_KORBEX_BLOCK_DIFFERS,
	FU_KORBEX_BLOCK_NO_ANSWER,
	FU_KORBEX_BLOCK_READ_FAILED,
} FuKorbexBlockCheck;

typedef enum {
	FU_KORBEX_WRITE_SKIPPED,
	FU_KORBEX_WRITE_DONE,
	FU_KORBEX_WRITE_LEADING_REFUSED, /* only this block is left unwritten */
	FU_KORBEX_WRITE_STOPS_PASS,	 /* erase, record or trailing piece refused */
} FuKorbexWriteResult;

/* CRC-16/MODBUS: fwupd's CRC-16/USB without its final inversion */
static guint16
fu_korbex_link_crc16(const guint8 *buf, gsize bufsz)
{
	return fu_crc16(FU_CRC_KIND_B16_USB, buf, bufsz) ^ 0xFFFF;
}

void
fu_korbex_link_init(FuKorbexLink *self, const FuKorbexLinkIo *io, gpointer user_data)
{
	memset(self, 0, sizeof(*self));
	self->io = io;
	self->user_data = user_data;
	/* nothing read yet: nothing is acknowledged */
	self->last_read = FU_KORBEX_READ_ERROR;
}

static gboolean
fu_korbex_link_write_short(FuKorbexLink *self, const guint8 *buf, gsize n)
{
	self->shared_out[0] = 0x00;
	memcpy(self->shared_out + 1, buf, n); /* nocheck:blocked */
	return self->io->write(self->user_data, self->shared_out, sizeof(self->shared_out));
}

static gboolean
fu_korbex_link_write_full(FuKorbexLink *self, const guint8 *buf)
{
	guint8 report[FU_KORBEX_REPORT_SIZE] = {0x00};
	memcpy(report + 1, buf, FU_KORBEX_REPORT_SIZE - 1); /* nocheck:blocked */
	return self->io->write(self->user_data, report, sizeof(report));
}

static FuKorbexReadStatus
fu_korbex_link_read(FuKorbexLink *self)
{
	guint8 buf[64] = {0};
	self->last_read = self->io->read(self->user_data, buf, sizeof(buf));
	/* a failed read leaves the last reply as it was */
	if (self->last_read == FU_KORBEX_READ_OK)
		memcpy(self->reply, buf, sizeof(buf)); /* nocheck:blocked */
	return self->last_read;
}

static gboolean
fu_korbex_link_is_ack(FuKorbexLink *self, guint16 code)
{
	return self->last_read == FU_KORBEX_READ_OK && self->reply[0] == 0 &&
	       self->reply[1] == FU_KORBEX_REPORT_KIND &&
	       fu_memread_uint16(self->reply + FU_KORBEX_REPLY_OFFSET_STATUS, G_LITTLE_ENDIAN) ==
		   0 &&
	       fu_memread_uint16(self->reply + FU_KORBEX_REPLY_OFFSET_CODE, G_LITTLE_ENDIAN) ==
		   code;
}

static gboolean
fu_korbex_link_read_until_ack(FuKorbexLink *self, guint16 code, guint budget)
{
	for (guint i = 0; i < budget; i++) {
		fu_korbex_link_read(self);
		if (fu_korbex_link_is_ack(self, code))
			return TRUE;
	}
	return FALSE;
}

static void
fu_korbex_link_start_command(guint8 *report, guint16 code)
{
	memset(report, 0, 64);
	report[0] = FU_KORBEX_REPORT_KIND;
	fu_memwrite_uint16(report + FU_KORBEX_CMD_OFFSET_CODE, code, G_LITTLE_ENDIAN);
	fu_memwrite_uint16(report + FU_KORBEX_CMD_OFFSET_FLAGS, 0, G_LITTLE_ENDIAN);
}

/* a command without payload in the short form: 17 bytes over the last short report */
static gboolean
fu_korbex_link_send_short(FuKorbexLink *self,
			  guint16 code,
			  guint32 address,
			  guint32 value,
			  gboolean with_crc)
{
	guint8 report[64] = {0};
	fu_korbex_link_start_command(report, code);
	/* the length and the CRC are written as one 32-bit value first */
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_LENGTH, 0, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_VALUE, value, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_ADDRESS, address, G_LITTLE_ENDIAN);
	if (with_crc)
		fu_memwrite_uint16(report + FU_KORBEX_CMD_OFFSET_CRC,
				   fu_korbex_link_crc16(NULL, 0),
				   G_LITTLE_ENDIAN);
	return fu_korbex_link_write_short(self, report, FU_KORBEX_CMD_OFFSET_PAYLOAD);
}

static gboolean
fu_korbex_link_transact(FuKorbexLink *self, guint16 code, guint8 *out, gsize outsz, guint delay_ms)
{
	fu_korbex_link_send_short(self, code, 0, 0, FALSE);
	if (delay_ms > 0)
		self->io->sleep(self->user_data, delay_ms);
	fu_korbex_link_read(self);
	if (!fu_korbex_link_is_ack(self, code))
		return FALSE;
	if (out != NULL)
		memcpy(out, /* nocheck:blocked */
		       self->reply + FU_KORBEX_REPLY_OFFSET_DATA,
		       MIN(outsz, FU_KORBEX_REPLY_DATA_MAX));
	return TRUE;
}

static gboolean
fu_korbex_link_erase_until_ack(FuKorbexLink *self, guint32 address, guint32 length)
{
	if (!fu_korbex_link_send_short(self, FU_KORBEX_CMD_ERASE, address, length, TRUE))
		return FALSE;
	return fu_korbex_link_read_until_ack(self, FU_KORBEX_CMD_ERASE, FU_KORBEX_ERASE_READS);
}

/* a full-form command with payload and its CRC */
static void
fu_korbex_link_send_payload(FuKorbexLink *self,
			    guint16 code,
			    const guint8 *payload,
			    gsize length,
			    guint16 crc,
			    guint32 value,
			    guint32 address)
{
	guint8 report[64] = {0};
	fu_korbex_link_start_command(report, code);
	fu_memwrite_uint16(report + FU_KORBEX_CMD_OFFSET_LENGTH, length, G_LITTLE_ENDIAN);
	fu_memwrite_uint16(report + FU_KORBEX_CMD_OFFSET_CRC, crc, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_VALUE, value, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_ADDRESS, address, G_LITTLE_ENDIAN);
	if (length > 0)
		memcpy(report + FU_KORBEX_CMD_OFFSET_PAYLOAD,
		       payload,
		       length); /* nocheck:blocked */
	fu_korbex_link_write_full(self, report);
}

static gboolean
fu_korbex_link_send_data(FuKorbexLink *self,
			 const guint8 *data,
			 gsize length,
			 guint32 address,
			 guint32 value)
{
	fu_korbex_link_send_payload(self,
				    FU_KORBEX_CMD_WRITE_DATA,
				    data,
				    length,
				    fu_korbex_link_crc16(data, length),
				    value,
				    address);
	return fu_korbex_link_read_until_ack(self, FU_KORBEX_CMD_WRITE_DATA, FU_KORBEX_ACK_READS);
}

static gboolean
fu_korbex_link_send_record(FuKorbexLink *self, const guint8 *record, guint8 index)
{
	guint8 report[64] = {0};
	report[0] = FU_KORBEX_REPORT_KIND;
	report[1] = FU_KORBEX_CMD_WRITE_RECORD;
	report[2] = index;
	report[3] = fu_sum8(record, FU_KORBEX_RECORD_SIZE);
	memcpy(report + 4, record, FU_KORBEX_RECORD_SIZE); /* nocheck:blocked */
	fu_korbex_link_write_full(self, report);
	return fu_korbex_link_read_until_ack(self, FU_KORBEX_CMD_WRITE_RECORD, FU_KORBEX_ACK_READS);
}

static FuKorbexBlockCheck
fu_korbex_link_check_block(FuKorbexLink *self, guint32 value, guint32 address, guint16 expected)
{
	guint8 report[64] = {0};
	FuKorbexReadStatus status;

	fu_korbex_link_start_command(report, FU_KORBEX_CMD_CHECK_BLOCK);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_LENGTH, 12, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_VALUE, value, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_ADDRESS, address, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_PAYLOAD, address, G_LITTLE_ENDIAN);
	fu_memwrite_uint32(report + FU_KORBEX_CMD_OFFSET_PAYLOAD + 4,
			   FU_KORBEX_BLOCK_SIZE,
			   G_LITTLE_ENDIAN);
	fu_korbex_link_write_full(self, report);
	status = fu_korbex_link_read(self);
	if (fu_korbex_link_is_ack(self, FU_KORBEX_CMD_CHECK_BLOCK) &&
	    fu_memread_uint32(self->reply + FU_KORBEX_REPLY_OFFSET_ADDRESS, G_LITTLE_ENDIAN) ==
		address) {
		guint16 crc =
		    fu_memread_uint16(self->reply + FU_KORBEX_REPLY_OFFSET_DATA, G_LITTLE_ENDIAN);
		return crc == expected ? FU_KORBEX_BLOCK_EQUAL : FU_KORBEX_BLOCK_DIFFERS;
	}
	return status == FU_KORBEX_READ_ERROR ? FU_KORBEX_BLOCK_READ_FAILED
					      : FU_KORBEX_BLOCK_NO_ANSWER;
}

/**
 * fu_korbex_link_query_version:
 * @self: a #FuKorbexLink
 * @version: (out): what the adapter said
 * @error: (nullable): optional return location for an error
 *
 * Asks a running adapter for its version; after each read that brings nothing, the
 * retry command is sent and the reply read again, a bounded number of times.
 *
 * Returns: %TRUE when a reply arrived
 **/
gboolean
fu_korbex_link_query_version(FuKorbexLink *self, FuKorbexVersion *version, GError **error)
{
	guint8 request[64] = {FU_KORBEX_REPORT_KIND, 0x21};
	const guint8 retry[] = {FU_KORBEX_REPORT_KIND, 0x00, 0x1D, 0x01, 0x00, 0x00};

	/* a failed request write is not looked at: the reads below find nothing */
	fu_korbex_link_write_full(self, request);
	for (guint attempt = 1; attempt <= FU_KORBEX_VERSION_READS; attempt++) {
		if (fu_korbex_link_read(self) == FU_KORBEX_READ_OK) {
			guint8 flags = self->reply[7];
			version->single_number = (flags & 0xF0) == 0x80;
			version->beta = (flags & 0x01) ? flags & 0x0F : 0;
			version->major = self->reply[version->single_number ? 6 : 4];
			version->minor = version->single_number ? 0 : self->reply[5];
			return TRUE;
		}
		if (attempt < FU_KORBEX_VERSION_READS)
			fu_korbex_link_write_short(self, retry, sizeof(retry));
	}
	g_set_error(error,
		    FWUPD_ERROR,
		    FWUPD_ERROR_READ,
		    "no version reply in %u reads",
		    (guint)FU_KORBEX_VERSION_READS);
	return FALSE;
}

static FuKorbexWriteResult
fu_korbex_link_write_block(FuKorbexLink *self,
			   FuKorbexFirmware *firmware,
			   const FuKorbexSectionPlan *plan,
			   guint32 block)
{
	guint32 address = plan->first_address + block * FU_KORBEX_ERASE_UNIT;
	guint64 offset = (guint64)plan->first_offset + (guint64)block * FU_KORBEX_ERASE_UNIT;
	g_autoptr(GBytes) data =
	    fu_korbex_firmware_read_block(firmware, offset, FU_KORBEX_BLOCK_SIZE);
	const guint8 *buf = g_bytes_get_data(data, NULL);

	if (fu_korbex_link_check_block(self,
				       plan->check_value,
				       address,
				       fu_korbex_link_crc16(buf, FU_KORBEX_BLOCK_SIZE)) ==
	    FU_KORBEX_BLOCK_EQUAL)
		return FU_KORBEX_WRITE_SKIPPED;
	if (!fu_korbex_link_erase_until_ack(self, address, FU_KORBEX_ERASE_UNIT))
		return FU_KORBEX_WRITE_STOPS_PASS;
	if (!fu_korbex_link_send_data(self,
				      buf,
				      FU_KORBEX_LEADING_SIZE,
				      address,
				      plan->check_value))
		return FU_KORBEX_WRITE_LEADING_REFUSED;
	for (guint k = 0; k < FU_KORBEX_RECORD_COUNT; k++) {
		const guint8 *record = buf + FU_KORBEX_LEADING_SIZE + k * FU_KORBEX_RECORD_SIZE;
		gboolean sent = FALSE;
		for (guint i = 0; i < FU_KORBEX_RECORD_ATTEMPTS && !sent; i++)
			sent = fu_korbex_link_send_record(self, record, (guint8)k);
		if (!sent)
			return FU_KORBEX_WRITE_STOPS_PASS;
	}
	/* the trailing piece of a section-2 block carries section 1's written length: the
	 * loader was made that way */
	if (!fu_korbex_link_send_data(self,
				      buf + FU_KORBEX_TRAILING_OFFSET,
				      FU_KORBEX_TRAILING_SIZE,
				      address + FU_KORBEX_TRAILING_OFFSET,
				      plan->trail_value))
		return FU_KORBEX_WRITE_STOPS_PASS;
	return FU_KORBEX_WRITE_DONE;
}

static guint32
fu_korbex_link_block_count(guint32 length)
{
	return (guint32)(((guint64)length + FU_KORBEX_BLOCK_SIZE - 1) / FU_KORBEX_BLOCK_SIZE);
}

/* blocks from..to-1 must read back equal to the file */
static gboolean
fu_korbex_link_check_blocks(FuKorbexLink *self,
			    FuKorbexFirmware *firmware,
			    const FuKorbexSectionPlan *plan,
			    guint32 from,
			    guint32 to,
			    GError **error)
{
	for (guint32 b = from; b < to; b++) {
		guint32 address = plan->first_address + b * FU_KORBEX_BLOCK_SIZE;
		guint64 offset = (guint64)plan->first_offset + (guint64)b * FU_KORBEX_BLOCK_SIZE;
		g_autoptr(GBytes) data =
		    fu_korbex_firmware_read_block(firmware, offset, FU_KORBEX_BLOCK_SIZE);
		FuKorbexBlockCheck check = fu_korbex_link_check_block(
		    self,
		    plan->check_value,
		    address,
		    fu_korbex_link_crc16(g_bytes_get_data(data, NULL), FU_KORBEX_BLOCK_SIZE));
		if (check == FU_KORBEX_BLOCK_EQUAL)
			continue;
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_WRITE,
			    "section %u block %u at 0x%08x %s",
			    plan->section,
			    (guint)b,
			    address,
			    check == FU_KORBEX_BLOCK_DIFFERS ? "differs from the file after writing"
							     : "was not confirmed by the adapter");
		return FALSE;
	}
	return TRUE;
}

/**
 * fu_korbex_link_update:
 * @self: a #FuKorbexLink to the adapter's loader
 * @firmware: a parsed #FuKorbexFirmware
 * @two_stage: the adapter runs its application (product 0x6E41), whose loader is asked
 *   once before anything else
 * @set: the sections the adapter takes
 * @progress: a #FuProgress
 * @error: (nullable): optional return location for an error
 *
 * Writes the sections block by block (blocks the adapter holds already are skipped),
 * checks every written block again, lets the loader save its head and checks the head,
 * sends the image information and, after a wait, tells the loader to finish.
 *
 * Returns: %TRUE only when every block written was read back equal
 **/
gboolean
fu_korbex_link_update(FuKorbexLink *self,
		      FuKorbexFirmware *firmware,
		      gboolean two_stage,
		      FuKorbexWrittenSet set,
		      FuProgress *progress,
		      GError **error)
{
	guint8 params[FU_KORBEX_LOADER_PARAMS_SZ] = {0};
	guint8 info[FU_KORBEX_IMAGE_INFO_MAX] = {0};
	FuKorbexSectionPlan plans[2];
	guint count = 0;
	guint32 erase_unit;
	guint64 total = 0;
	guint64 done = 0;
	gsize info_sz;

	if (two_stage)
		fu_korbex_link_transact(self,
					FU_KORBEX_CMD_QUERY_LOADER,
					NULL,
					0,
					FU_KORBEX_QUERY_LOADER_DELAY_MS);
	if (!fu_korbex_link_transact(self,
				     FU_KORBEX_CMD_QUERY_LOADER,
				     params,
				     sizeof(params),
				     FU_KORBEX_QUERY_LOADER_DELAY_MS)) {
		g_set_error_literal(
		    error,
		    FWUPD_ERROR,
		    FWUPD_ERROR_NOT_FOUND,
		    "the adapter's loader did not answer: put it in its upgrade mode");
		return FALSE;
	}
	/* only the loader knows how much of sections 1 and 3 it keeps */
	if (!fu_korbex_firmware_plan(firmware,
				     set,
				     fu_memread_uint32(params, G_LITTLE_ENDIAN),
				     plans,
				     &count,
				     error))
		return FALSE;
	/* every block sent and every check covers 4096 bytes: another unit would erase
	 * what is not rewritten */
	erase_unit = fu_memread_uint32(params + 12, G_LITTLE_ENDIAN);
	if (erase_unit != FU_KORBEX_ERASE_UNIT) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_NOT_SUPPORTED,
			    "the loader's erase unit is %u bytes; only %u can be written",
			    erase_unit,
			    FU_KORBEX_ERASE_UNIT);
		return FALSE;
	}

	/* write passes */
	for (guint s = 0; s < count; s++)
		total += plans[s].written_length;
	for (guint s = 0; s < count; s++) {
		guint32 blocks = fu_korbex_link_block_count(plans[s].written_length);
		guint64 reached = (guint64)blocks * FU_KORBEX_ERASE_UNIT;
		for (guint32 i = 0; i < blocks; i++) {
			FuKorbexWriteResult r =
			    fu_korbex_link_write_block(self, firmware, &plans[s], i);
			/* a stopped pass leaves its blocks to the checks below */
			if (r == FU_KORBEX_WRITE_STOPS_PASS) {
				reached = (guint64)i * FU_KORBEX_ERASE_UNIT;
				break;
			}
			fu_progress_set_percentage_full(
			    progress,
			    MIN(done + (guint64)(i + 1) * FU_KORBEX_ERASE_UNIT, total),
			    total);
		}
		done += reached;
	}

	/* check pass: all but the two head blocks of the first section */
	for (guint s = 0; s < count; s++) {
		if (!fu_korbex_link_check_blocks(
			self,
			firmware,
			&plans[s],
			s == 0 ? 2 : 0,
			fu_korbex_link_block_count(plans[s].written_length),
			error))
			return FALSE;
	}

	/* the head is checked whether or not SaveHead was acknowledged, and only the
	 * blocks the section has */
	fu_korbex_link_transact(self, FU_KORBEX_CMD_SAVE_HEAD, NULL, 0, 0);
	if (!fu_korbex_link_check_blocks(
		self,
		firmware,
		&plans[0],
		0,
		MIN(2, fu_korbex_link_block_count(plans[0].written_length)),
		error))
		return FALSE;

	/* not examined: every block is verified already */
	info_sz = fu_korbex_firmware_get_image_info(firmware, set, info);
	fu_korbex_link_send_payload(self,
				    FU_KORBEX_CMD_SET_IMAGE_INFO,
				    info,
				    info_sz,
				    fu_korbex_link_crc16(info, info_sz),
				    info_sz,
				    0);
	fu_korbex_link_read(self);

	/* not examined either: the adapter restarts into the new firmware */
	self->io->sleep(self->user_data, FU_KORBEX_FINISH_DELAY_MS);
	fu_korbex_link_send_short(self, FU_KORBEX_CMD_FINISH, 0, 0, FALSE);
	fu_korbex_link_read(self);
	return TRUE;
}
