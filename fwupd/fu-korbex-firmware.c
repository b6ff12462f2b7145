/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include <fwupdplugin.h>

#include "fu-korbex-firmware.h"
#include "fu-korbex-struct.h"

#define FU_KORBEX_HDR_SIZE	28u
#define FU_KORBEX_BLOCK_SIZE	4096u
#define FU_KORBEX_MODEL_CODE	0x4B50u
#define FU_KORBEX_FILE_MARK_MIN 0xE1u
/* the adapters' flash is a few hundred KiB; anything this large is not their firmware */
#define FU_KORBEX_FIRMWARE_SIZE_MAX (64u * 1024u * 1024u)

/* why a file is refused, in the order the checks are made */
typedef enum {
	FU_KORBEX_CHECK_OK,
	FU_KORBEX_CHECK_HEADER1_SHORT,
	FU_KORBEX_CHECK_HEADER2_SHORT,
	FU_KORBEX_CHECK_HEADER3_SHORT,
	FU_KORBEX_CHECK_FILE_MARK_LOW,
	FU_KORBEX_CHECK_MODEL_CODE_WRONG,
	FU_KORBEX_CHECK_OFFSET_WRAPS,
	FU_KORBEX_CHECK_SECTION1_OUTSIDE_FILE,
	FU_KORBEX_CHECK_SECTION2_OUTSIDE_FILE,
	FU_KORBEX_CHECK_SECTION3_OUTSIDE_FILE,
	FU_KORBEX_CHECK_SHORTER_THAN_LOADER,
	FU_KORBEX_CHECK_ADDRESS_WRAPS,
	FU_KORBEX_CHECK_NOTHING_TO_WRITE,
	FU_KORBEX_CHECK_SECTION2_UNALIGNED,
	FU_KORBEX_CHECK_SECTION3_UNALIGNED,
	FU_KORBEX_CHECK_SECTIONS_OVERLAP,
} FuKorbexCheck;

typedef struct {
	FuKorbexCheck check;
	guint64 actual;	  /* the offending value */
	guint64 expected; /* the bound or value it should have met */
} FuKorbexVerdict;

struct _FuKorbexFirmware {
	FuFirmware parent_instance;
	GBytes *blob;
	FuStructKorbexHdr *st_hdr[3]; /* NULL for a header not in the file whole */
	gsize hdr_read[3];
};

G_DEFINE_TYPE(FuKorbexFirmware, fu_korbex_firmware, FU_TYPE_FIRMWARE)

/* a header not read whole reads as zeros; the checks refuse such a file before any of
 * its fields is used */
static guint32
fu_korbex_firmware_get_length(FuKorbexFirmware *self, guint section)
{
	FuStructKorbexHdr *st = self->st_hdr[section - 1];
	return st != NULL ? fu_struct_korbex_hdr_get_length(st) : 0;
}

static guint32
fu_korbex_firmware_get_load_address(FuKorbexFirmware *self, guint section)
{
	FuStructKorbexHdr *st = self->st_hdr[section - 1];
	return st != NULL ? fu_struct_korbex_hdr_get_load_address(st) : 0;
}

static guint32
fu_korbex_firmware_get_pid(FuKorbexFirmware *self, guint section)
{
	FuStructKorbexHdr *st = self->st_hdr[section - 1];
	return st != NULL ? fu_struct_korbex_hdr_get_pid(st) : 0;
}

static guint8
fu_korbex_firmware_get_file_mark(FuKorbexFirmware *self)
{
	FuStructKorbexHdr *st = self->st_hdr[2];
	return st != NULL ? fu_struct_korbex_hdr_get_file_mark(st) : 0;
}

static guint16
fu_korbex_firmware_get_version_word(FuKorbexFirmware *self, guint section, gboolean beta)
{
	FuStructKorbexHdr *st = self->st_hdr[section - 1];
	if (st == NULL)
		return 0;
	return beta ? fu_struct_korbex_hdr_get_beta(st) : fu_struct_korbex_hdr_get_version(st);
}

static FuKorbexVerdict
fu_korbex_firmware_verdict(FuKorbexCheck check, guint64 actual, guint64 expected)
{
	FuKorbexVerdict v = {check, actual, expected};
	return v;
}

static guint64
fu_korbex_firmware_block_count(guint64 length)
{
	return (length + FU_KORBEX_BLOCK_SIZE - 1) / FU_KORBEX_BLOCK_SIZE;
}

static const gchar *
fu_korbex_firmware_check_to_field(FuKorbexCheck check)
{
	switch (check) {
	case FU_KORBEX_CHECK_HEADER1_SHORT:
		return "section 1 header";
	case FU_KORBEX_CHECK_HEADER2_SHORT:
		return "section 2 header";
	case FU_KORBEX_CHECK_HEADER3_SHORT:
		return "section 3 header";
	case FU_KORBEX_CHECK_FILE_MARK_LOW:
		return "section 3 fileMark";
	case FU_KORBEX_CHECK_MODEL_CODE_WRONG:
		return "section 1 pid";
	case FU_KORBEX_CHECK_SECTION1_OUTSIDE_FILE:
		return "section 1 length";
	case FU_KORBEX_CHECK_SECTION2_OUTSIDE_FILE:
		return "section 2 length";
	case FU_KORBEX_CHECK_SECTION3_OUTSIDE_FILE:
		return "section 3 length";
	case FU_KORBEX_CHECK_OFFSET_WRAPS:
	case FU_KORBEX_CHECK_SHORTER_THAN_LOADER:
	case FU_KORBEX_CHECK_NOTHING_TO_WRITE:
		return "section length";
	case FU_KORBEX_CHECK_ADDRESS_WRAPS:
		return "section loadAddress";
	case FU_KORBEX_CHECK_SECTION2_UNALIGNED:
	case FU_KORBEX_CHECK_SECTIONS_OVERLAP:
		return "section 2 loadAddress";
	case FU_KORBEX_CHECK_SECTION3_UNALIGNED:
		return "section 3 loadAddress";
	default:
		return "";
	}
}

/* refusals that depend on which sections are written */
static gboolean
fu_korbex_firmware_check_depends_on_set(FuKorbexCheck check)
{
	return check == FU_KORBEX_CHECK_NOTHING_TO_WRITE ||
	       check == FU_KORBEX_CHECK_ADDRESS_WRAPS ||
	       check == FU_KORBEX_CHECK_SHORTER_THAN_LOADER ||
	       check == FU_KORBEX_CHECK_SECTION2_UNALIGNED ||
	       check == FU_KORBEX_CHECK_SECTION3_UNALIGNED ||
	       check == FU_KORBEX_CHECK_SECTIONS_OVERLAP;
}

/* one sentence naming the field and both values; the same words korbex-update uses, so
 * a refusal reads alike whichever program made it */
static gchar *
fu_korbex_firmware_verdict_to_string(const FuKorbexVerdict *v)
{
	const gchar *field = fu_korbex_firmware_check_to_field(v->check);
	guint64 a = v->actual;
	guint64 e = v->expected;

	switch (v->check) {
	case FU_KORBEX_CHECK_HEADER1_SHORT:
	case FU_KORBEX_CHECK_HEADER2_SHORT:
	case FU_KORBEX_CHECK_HEADER3_SHORT:
		return g_strdup_printf("%s: only %" G_GUINT64_FORMAT
				       " of 28 bytes present at offset %" G_GUINT64_FORMAT,
				       field,
				       a,
				       e);
	case FU_KORBEX_CHECK_FILE_MARK_LOW:
		return g_strdup_printf("%s is 0x%" G_GINT64_MODIFIER "X, must be 0xE1 or more",
				       field,
				       a);
	case FU_KORBEX_CHECK_MODEL_CODE_WRONG:
		return g_strdup_printf("%s (model code) is 0x%" G_GINT64_MODIFIER
				       "X, must be 0x%" G_GINT64_MODIFIER "X",
				       field,
				       a,
				       e);
	case FU_KORBEX_CHECK_OFFSET_WRAPS:
		return g_strdup_printf("%s: the sections end at %" G_GUINT64_FORMAT
				       ", beyond 32-bit file offsets",
				       field,
				       a);
	case FU_KORBEX_CHECK_SECTION1_OUTSIDE_FILE:
	case FU_KORBEX_CHECK_SECTION2_OUTSIDE_FILE:
	case FU_KORBEX_CHECK_SECTION3_OUTSIDE_FILE:
		return g_strdup_printf("%s: data ends at offset %" G_GUINT64_FORMAT
				       " but the file has only %" G_GUINT64_FORMAT
				       " bytes (truncated?)",
				       field,
				       a,
				       e);
	case FU_KORBEX_CHECK_SHORTER_THAN_LOADER:
		return g_strdup_printf("%s %" G_GUINT64_FORMAT
				       " is shorter than the loader size %" G_GUINT64_FORMAT,
				       field,
				       a,
				       e);
	case FU_KORBEX_CHECK_ADDRESS_WRAPS:
		return g_strdup_printf(
		    "%s: the section's blocks end at device address 0x%" G_GINT64_MODIFIER
		    "X, beyond 32-bit addresses",
		    field,
		    a);
	case FU_KORBEX_CHECK_NOTHING_TO_WRITE:
		return g_strdup_printf("%s: the sections to write hold no data", field);
	case FU_KORBEX_CHECK_SECTION2_UNALIGNED:
	case FU_KORBEX_CHECK_SECTION3_UNALIGNED:
		return g_strdup_printf("%s 0x%" G_GINT64_MODIFIER
				       "X is not a multiple of the erase unit %" G_GUINT64_FORMAT,
				       field,
				       a,
				       e);
	case FU_KORBEX_CHECK_SECTIONS_OVERLAP:
		return g_strdup_printf(
		    "%s 0x%" G_GINT64_MODIFIER
		    "X lies inside section 1, which is written up to 0x%" G_GINT64_MODIFIER "X",
		    field,
		    a,
		    e);
	default:
		return g_strdup("file fits");
	}
}

static const gchar *
fu_korbex_firmware_written_set_to_string(FuKorbexWrittenSet set)
{
	return set == FU_KORBEX_WRITTEN_SET_SECTION_3 ? "section 3" : "sections 1 and 2";
}

static gboolean
fu_korbex_firmware_verdict_to_error(const FuKorbexVerdict *v,
				    FuKorbexWrittenSet set,
				    GError **error)
{
	g_autofree gchar *reason = NULL;

	if (v->check == FU_KORBEX_CHECK_OK)
		return TRUE;
	reason = fu_korbex_firmware_verdict_to_string(v);
	if (fu_korbex_firmware_check_depends_on_set(v->check)) {
		g_set_error(error,
			    FWUPD_ERROR,
			    FWUPD_ERROR_INVALID_FILE,
			    "written set %s: %s",
			    fu_korbex_firmware_written_set_to_string(set),
			    reason);
		return FALSE;
	}
	g_set_error_literal(error, FWUPD_ERROR, FWUPD_ERROR_INVALID_FILE, reason);
	return FALSE;
}

/* headers whole, the file mark, every section inside the file, no file position past
 * 32 bits (the reads of the file have always been 32-bit) */
static FuKorbexVerdict
fu_korbex_firmware_check_structure(FuKorbexFirmware *self)
{
	gsize filesz = g_bytes_get_size(self->blob);
	guint64 h2_at;
	guint64 h3_at;
	guint64 end;
	guint64 l1;
	guint64 l2;

	if (self->hdr_read[0] < FU_KORBEX_HDR_SIZE)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_HEADER1_SHORT,
						  self->hdr_read[0],
						  0);
	l1 = fu_korbex_firmware_get_length(self, 1);
	h2_at = FU_KORBEX_HDR_SIZE + l1;
	if (h2_at + FU_KORBEX_HDR_SIZE > G_MAXUINT32)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_OFFSET_WRAPS,
						  h2_at + FU_KORBEX_HDR_SIZE,
						  G_MAXUINT32);
	if (h2_at > filesz)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_SECTION1_OUTSIDE_FILE,
						  h2_at,
						  filesz);
	if (self->hdr_read[1] < FU_KORBEX_HDR_SIZE)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_HEADER2_SHORT,
						  self->hdr_read[1],
						  h2_at);
	l2 = fu_korbex_firmware_get_length(self, 2);
	h3_at = 2 * FU_KORBEX_HDR_SIZE + l1 + l2;
	if (h3_at + FU_KORBEX_HDR_SIZE > G_MAXUINT32)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_OFFSET_WRAPS,
						  h3_at + FU_KORBEX_HDR_SIZE,
						  G_MAXUINT32);
	if (h3_at > filesz)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_SECTION2_OUTSIDE_FILE,
						  h3_at,
						  filesz);
	if (self->hdr_read[2] < FU_KORBEX_HDR_SIZE)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_HEADER3_SHORT,
						  self->hdr_read[2],
						  h3_at);
	if (fu_korbex_firmware_get_file_mark(self) < FU_KORBEX_FILE_MARK_MIN)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_FILE_MARK_LOW,
						  fu_korbex_firmware_get_file_mark(self),
						  FU_KORBEX_FILE_MARK_MIN);
	end = h3_at + FU_KORBEX_HDR_SIZE + fu_korbex_firmware_get_length(self, 3);
	if (end > G_MAXUINT32)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_OFFSET_WRAPS, end, G_MAXUINT32);
	if (end > filesz)
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_SECTION3_OUTSIDE_FILE,
						  end,
						  filesz);
	return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_OK, 0, 0);
}

static guint64
fu_korbex_firmware_plan_end(const FuKorbexSectionPlan *plan)
{
	return (guint64)plan->first_address +
	       fu_korbex_firmware_block_count(plan->written_length) * FU_KORBEX_BLOCK_SIZE;
}

static FuKorbexVerdict
fu_korbex_firmware_plan_verdict(FuKorbexFirmware *self,
				FuKorbexWrittenSet set,
				guint32 loader_size,
				FuKorbexSectionPlan *plans,
				guint *count)
{
	guint32 l1 = fu_korbex_firmware_get_length(self, 1);
	guint32 l2 = fu_korbex_firmware_get_length(self, 2);
	guint32 l3 = fu_korbex_firmware_get_length(self, 3);

	*count = 0;
	memset(plans, 0, 2 * sizeof(FuKorbexSectionPlan));
	if (set == FU_KORBEX_WRITTEN_SET_SECTIONS_1_2) {
		guint32 written1;
		if (l1 == 0)
			return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_NOTHING_TO_WRITE, 0, 0);
		if (l1 < loader_size)
			return (
			    FuKorbexVerdict){FU_KORBEX_CHECK_SHORTER_THAN_LOADER, l1, loader_size};
		written1 = l1 - loader_size;
		if (written1 == 0 && l2 == 0)
			return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_NOTHING_TO_WRITE, 0, 0);
		plans[0] = (FuKorbexSectionPlan){1,
						 FU_KORBEX_HDR_SIZE + loader_size,
						 written1,
						 0,
						 written1,
						 written1};
		*count = 1;
		if (l2 != 0) {
			/* the trailing pieces of section 2 carry section 1's written length:
			 * the adapter's loader was made that way */
			plans[1] =
			    (FuKorbexSectionPlan){2,
						  2 * FU_KORBEX_HDR_SIZE + l1,
						  l2,
						  fu_korbex_firmware_get_load_address(self, 2),
						  l2,
						  written1};
			*count = 2;
		}
	} else {
		guint32 written3;
		if (l3 == 0)
			return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_NOTHING_TO_WRITE, 0, 0);
		if (l3 < loader_size)
			return (
			    FuKorbexVerdict){FU_KORBEX_CHECK_SHORTER_THAN_LOADER, l3, loader_size};
		written3 = l3 - loader_size;
		if (written3 == 0)
			return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_NOTHING_TO_WRITE, 0, 0);
		plans[0] = (FuKorbexSectionPlan){3,
						 3 * FU_KORBEX_HDR_SIZE + l1 + l2 + loader_size,
						 written3,
						 fu_korbex_firmware_get_load_address(self, 3),
						 written3,
						 written3};
		*count = 1;
	}
	for (guint i = 0; i < *count; i++) {
		const FuKorbexSectionPlan *p = &plans[i];
		guint64 end = fu_korbex_firmware_plan_end(p);
		/* addresses are 32-bit on the wire: a wrapped block would land on address 0 */
		if (end > (guint64)G_MAXUINT32 + 1) {
			*count = 0;
			return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_ADDRESS_WRAPS,
							  end,
							  (guint64)G_MAXUINT32 + 1);
		}
		/* every erase starts on the 4096-byte grid: an address off it would erase
		 * what lies before the section */
		if (p->first_address % FU_KORBEX_BLOCK_SIZE != 0) {
			FuKorbexCheck check = p->section == 2 ? FU_KORBEX_CHECK_SECTION2_UNALIGNED
							      : FU_KORBEX_CHECK_SECTION3_UNALIGNED;
			*count = 0;
			return fu_korbex_firmware_verdict(check,
							  p->first_address,
							  FU_KORBEX_BLOCK_SIZE);
		}
	}
	/* section 1 is written from address 0: a section 2 inside its blocks would erase
	 * what was just written */
	if (*count == 2 && plans[0].written_length > 0 &&
	    plans[1].first_address < fu_korbex_firmware_plan_end(&plans[0])) {
		guint64 end1 = fu_korbex_firmware_plan_end(&plans[0]);
		*count = 0;
		return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_SECTIONS_OVERLAP,
						  plans[1].first_address,
						  end1);
	}
	return fu_korbex_firmware_verdict(FU_KORBEX_CHECK_OK, 0, 0);
}

/**
 * fu_korbex_firmware_plan:
 * @self: a parsed #FuKorbexFirmware
 * @set: the sections the adapter takes
 * @loader_size: the leading bytes of sections 1 and 3 that the adapter's loader keeps
 * @plans: (out caller-allocates): two plans
 * @count: (out): number of plans filled
 * @error: (nullable): optional return location for an error
 *
 * Works out what is written for one set once the loader has told its size; what is
 * left to refuse then is a section no longer than the loader keeps.
 *
 * Returns: %TRUE when the file can be written as @set
 **/
gboolean
fu_korbex_firmware_plan(FuKorbexFirmware *self,
			FuKorbexWrittenSet set,
			guint32 loader_size,
			FuKorbexSectionPlan *plans,
			guint *count,
			GError **error)
{
	FuKorbexVerdict v;
	g_return_val_if_fail(FU_IS_KORBEX_FIRMWARE(self), FALSE);
	g_return_val_if_fail(plans != NULL, FALSE);
	g_return_val_if_fail(count != NULL, FALSE);
	v = fu_korbex_firmware_plan_verdict(self, set, loader_size, plans, count);
	return fu_korbex_firmware_verdict_to_error(&v, set, error);
}

/**
 * fu_korbex_firmware_read_block:
 * @self: a parsed #FuKorbexFirmware
 * @offset: file offset, may lie past the end of the file
 * @count: bytes wanted
 *
 * Bytes of the file, reading as erased flash (0xFF) past its end, so the checksum of a
 * block covers exactly the bytes that are sent.
 *
 * Returns: (transfer full): @count bytes
 **/
GBytes *
fu_korbex_firmware_read_block(FuKorbexFirmware *self, guint64 offset, gsize count)
{
	gsize bufsz = 0;
	const guint8 *buf;
	guint8 *out;

	g_return_val_if_fail(FU_IS_KORBEX_FIRMWARE(self), NULL);
	out = g_malloc(count);
	memset(out, 0xFF, count);
	buf = g_bytes_get_data(self->blob, &bufsz);
	if (offset < bufsz) {
		gsize n = MIN(count, bufsz - (gsize)offset);
		if (!fu_memcpy_safe(out, count, 0, buf, bufsz, offset, n, NULL))
			memset(out, 0xFF, count);
	}
	return g_bytes_new_take(out, count);
}

/**
 * fu_korbex_firmware_get_image_info:
 * @self: a parsed #FuKorbexFirmware
 * @set: the sections written
 * @buf: (out caller-allocates): 16 bytes
 *
 * The image information the adapter is told after the head is saved: length and
 * version word (version, then beta) of each section written.
 *
 * Returns: the number of bytes used, 16 or 8
 **/
gsize
fu_korbex_firmware_get_image_info(FuKorbexFirmware *self, FuKorbexWrittenSet set, guint8 *buf)
{
	const guint sections12[] = {1, 2};
	const guint sections3[] = {3};
	const guint *sections = set == FU_KORBEX_WRITTEN_SET_SECTION_3 ? sections3 : sections12;
	guint n = set == FU_KORBEX_WRITTEN_SET_SECTION_3 ? 1 : 2;

	g_return_val_if_fail(FU_IS_KORBEX_FIRMWARE(self), 0);
	memset(buf, 0, 16);
	for (guint i = 0; i < n; i++) {
		guint section = sections[i];
		fu_memwrite_uint32(buf + 8 * i,
				   fu_korbex_firmware_get_length(self, section),
				   G_LITTLE_ENDIAN);
		fu_memwrite_uint16(buf + 8 * i + 4,
				   fu_korbex_firmware_get_version_word(self, section, FALSE),
				   G_LITTLE_ENDIAN);
		fu_memwrite_uint16(buf + 8 * i + 6,
				   fu_korbex_firmware_get_version_word(self, section, TRUE),
				   G_LITTLE_ENDIAN);
	}
	return 8 * n;
}

/* reads one header at a 64-bit position; the count tells whether it arrived whole */
static gboolean
fu_korbex_firmware_read_header(FuKorbexFirmware *self,
			       GInputStream *stream,
			       guint section,
			       guint64 offset,
			       GError **error)
{
	gsize bufsz = g_bytes_get_size(self->blob);
	gsize n = 0;

	if (offset < bufsz)
		n = MIN((gsize)FU_KORBEX_HDR_SIZE, bufsz - offset);
	self->hdr_read[section - 1] = n;
	if (n < FU_KORBEX_HDR_SIZE)
		return TRUE;
	self->st_hdr[section - 1] = fu_struct_korbex_hdr_parse_stream(stream, offset, error);
	return self->st_hdr[section - 1] != NULL;
}

static void
fu_korbex_firmware_clear_headers(FuKorbexFirmware *self)
{
	for (guint i = 0; i < G_N_ELEMENTS(self->st_hdr); i++) {
		g_clear_pointer(&self->st_hdr[i], fu_struct_korbex_hdr_unref);
		self->hdr_read[i] = 0;
	}
}

static gboolean
fu_korbex_firmware_parse(FuFirmware *firmware,
			 GInputStream *stream,
			 FuFirmwareParseFlags flags,
			 GError **error)
{
	FuKorbexFirmware *self = FU_KORBEX_FIRMWARE(firmware);
	FuKorbexSectionPlan plans[2];
	FuKorbexVerdict v;
	gsize streamsz = 0;
	guint count = 0;
	const FuKorbexWrittenSet sets[] = {FU_KORBEX_WRITTEN_SET_SECTIONS_1_2,
					   FU_KORBEX_WRITTEN_SET_SECTION_3};
	g_autoptr(GBytes) blob = NULL;

	if (!fu_input_stream_size(stream, &streamsz, error))
		return FALSE;
	/* read once: what is checked here is what gets written and verified */
	blob = fu_input_stream_read_bytes(stream, 0, streamsz, NULL, error);
	if (blob == NULL)
		return FALSE;
	g_clear_pointer(&self->blob, g_bytes_unref);
	self->blob = g_bytes_ref(blob);

	/* header 2 follows section 1, header 3 section 2; a missing header is looked for
	 * no further */
	fu_korbex_firmware_clear_headers(self);
	if (!fu_korbex_firmware_read_header(self, stream, 1, 0, error))
		return FALSE;
	if (self->hdr_read[0] == FU_KORBEX_HDR_SIZE) {
		guint64 l1 = fu_korbex_firmware_get_length(self, 1);
		if (!fu_korbex_firmware_read_header(self,
						    stream,
						    2,
						    FU_KORBEX_HDR_SIZE + l1,
						    error))
			return FALSE;
		if (self->hdr_read[1] == FU_KORBEX_HDR_SIZE) {
			guint64 l2 = fu_korbex_firmware_get_length(self, 2);
			if (!fu_korbex_firmware_read_header(self,
							    stream,
							    3,
							    2 * FU_KORBEX_HDR_SIZE + l1 + l2,
							    error))
				return FALSE;
		}
	}

	v = fu_korbex_firmware_check_structure(self);
	if (!fu_korbex_firmware_verdict_to_error(&v, FU_KORBEX_WRITTEN_SET_SECTIONS_1_2, error))
		return FALSE;
	/* the model code is section 1's, whichever set is written: it names the file */
	if (fu_korbex_firmware_get_pid(self, 1) != FU_KORBEX_MODEL_CODE) {
		v = fu_korbex_firmware_verdict(FU_KORBEX_CHECK_MODEL_CODE_WRONG,
					       fu_korbex_firmware_get_pid(self, 1),
					       FU_KORBEX_MODEL_CODE);
		return fu_korbex_firmware_verdict_to_error(&v,
							   FU_KORBEX_WRITTEN_SET_SECTIONS_1_2,
							   error);
	}
	/* which set an adapter takes is not known here: the file has to suit both, as it
	 * has to for korbex-update inspect; a larger loader only shortens what is written,
	 * so what is left to refuse later is a section no longer than the loader */
	for (guint i = 0; i < G_N_ELEMENTS(sets); i++) {
		v = fu_korbex_firmware_plan_verdict(self, sets[i], 0, plans, &count);
		if (!fu_korbex_firmware_verdict_to_error(&v, sets[i], error))
			return FALSE;
	}
	fu_firmware_set_bytes(firmware, blob);
	return TRUE;
}

static void
fu_korbex_firmware_export(FuFirmware *firmware, FuFirmwareExportFlags flags, XbBuilderNode *bn)
{
	FuKorbexFirmware *self = FU_KORBEX_FIRMWARE(firmware);
	for (guint section = 1; section <= 3; section++) {
		g_autofree gchar *prefix = g_strdup_printf("section%u_", section);
		g_autofree gchar *k_version = g_strconcat(prefix, "version", NULL);
		g_autofree gchar *k_beta = g_strconcat(prefix, "beta", NULL);
		g_autofree gchar *k_addr = g_strconcat(prefix, "load_address", NULL);
		g_autofree gchar *k_length = g_strconcat(prefix, "length", NULL);
		if (self->hdr_read[section - 1] < FU_KORBEX_HDR_SIZE)
			continue;
		fu_xmlb_builder_insert_kx(
		    bn,
		    k_version,
		    fu_korbex_firmware_get_version_word(self, section, FALSE));
		fu_xmlb_builder_insert_kx(bn,
					  k_beta,
					  fu_korbex_firmware_get_version_word(self, section, TRUE));
		fu_xmlb_builder_insert_kx(bn,
					  k_addr,
					  fu_korbex_firmware_get_load_address(self, section));
		fu_xmlb_builder_insert_kx(bn,
					  k_length,
					  fu_korbex_firmware_get_length(self, section));
	}
	fu_xmlb_builder_insert_kx(bn, "model_code", fu_korbex_firmware_get_pid(self, 1));
	fu_xmlb_builder_insert_kx(bn, "file_mark", fu_korbex_firmware_get_file_mark(self));
}

static void
fu_korbex_firmware_init(FuKorbexFirmware *self)
{
	fu_firmware_set_size_max(FU_FIRMWARE(self), FU_KORBEX_FIRMWARE_SIZE_MAX);
}

static void
fu_korbex_firmware_finalize(GObject *object)
{
	FuKorbexFirmware *self = FU_KORBEX_FIRMWARE(object);
	fu_korbex_firmware_clear_headers(self);
	if (self->blob != NULL)
		g_bytes_unref(self->blob);
	G_OBJECT_CLASS(fu_korbex_firmware_parent_class)->finalize(object);
}

static void
fu_korbex_firmware_class_init(FuKorbexFirmwareClass *klass)
{
	GObjectClass *object_class = G_OBJECT_CLASS(klass);
	FuFirmwareClass *firmware_class = FU_FIRMWARE_CLASS(klass);
	object_class->finalize = fu_korbex_firmware_finalize;
	firmware_class->parse = fu_korbex_firmware_parse;
	firmware_class->export = fu_korbex_firmware_export;
}

FuFirmware *
fu_korbex_firmware_new(void)
{
	return FU_FIRMWARE(g_object_new(FU_TYPE_KORBEX_FIRMWARE, NULL));
}
