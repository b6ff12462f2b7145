/*
 * The fwupd plugin's loader exchange replayed against a korbex-update trace: every
 * report the plugin writes must be the trace's next written report, byte for byte
 * (the stale bytes of short reports included), and every read gets the trace's next
 * reply. Ends with the version query korbex-update makes once the adapter is back.
 *
 *   link_replay FILE.dat TRACE PRODUCT success|failure
 *
 * Exit 0 when the whole trace was replayed with equal writes and the update ended as
 * expected; 1 otherwise, naming the first difference.
 */
#include "config.h"

#include <stdio.h>
#include <string.h>

#include "fu-korbex-firmware.h"
#include "fu-korbex-link.h"

typedef struct {
	GPtrArray *lines; /* of gchar*: "W ..", "R ..", "R timeout", "W failed" */
	guint next;
	guint writes;
	guint reads;
	guint64 slept_ms;
	gchar *mismatch; /* the first difference */
} Replay;

static const gchar *
replay_take(Replay *r, gchar kind)
{
	const gchar *line;
	if (r->mismatch != NULL)
		return NULL;
	if (r->next >= r->lines->len) {
		r->mismatch = g_strdup_printf("the plugin %s past the end of the trace",
					      kind == 'W' ? "wrote" : "read");
		return NULL;
	}
	line = g_ptr_array_index(r->lines, r->next);
	if (line[0] != kind) {
		r->mismatch = g_strdup_printf("trace line %u is \"%.40s…\" but the plugin %s",
					      r->next + 1,
					      line,
					      kind == 'W' ? "wrote" : "read");
		return NULL;
	}
	r->next++;
	return line + 2;
}

static gsize
replay_hex(const gchar *text, guint8 *buf, gsize bufsz)
{
	gsize n = 0;
	g_auto(GStrv) parts = g_strsplit(text, " ", -1);
	for (guint i = 0; parts[i] != NULL && n < bufsz; i++) {
		if (parts[i][0] == '\0')
			continue;
		buf[n++] = (guint8)g_ascii_strtoull(parts[i], NULL, 16);
	}
	return n;
}

static gboolean
replay_write(gpointer user_data, const guint8 *buf, gsize bufsz)
{
	Replay *r = user_data;
	guint8 want[FU_KORBEX_REPORT_SIZE];
	gsize wantsz;
	const gchar *line = replay_take(r, 'W');

	if (line == NULL)
		return FALSE;
	r->writes++;
	if (g_str_has_prefix(line, "failed"))
		return FALSE;
	wantsz = replay_hex(line, want, sizeof(want));
	if (wantsz != bufsz || memcmp(want, buf, bufsz) != 0) {
		g_autoptr(GString) got = g_string_new(NULL);
		for (gsize i = 0; i < bufsz; i++)
			g_string_append_printf(got, "%s%02x", i ? " " : "", buf[i]);
		r->mismatch =
		    g_strdup_printf("write %u (trace line %u) differs:\n  trace  %s\n  plugin %s",
				    r->writes,
				    r->next,
				    line,
				    got->str);
	}
	return TRUE;
}

static FuKorbexReadStatus
replay_read(gpointer user_data, guint8 *buf, gsize bufsz)
{
	Replay *r = user_data;
	const gchar *line = replay_take(r, 'R');

	if (line == NULL)
		return FU_KORBEX_READ_ERROR;
	r->reads++;
	if (g_str_has_prefix(line, "timeout"))
		return FU_KORBEX_READ_TIMEOUT;
	if (g_str_has_prefix(line, "error"))
		return FU_KORBEX_READ_ERROR;
	replay_hex(line, buf, bufsz);
	return FU_KORBEX_READ_OK;
}

static void
replay_sleep(gpointer user_data, guint ms)
{
	Replay *r = user_data;
	r->slept_ms += ms;
}

static const FuKorbexLinkIo replay_io = {replay_write, replay_read, replay_sleep};

int
main(int argc, char **argv)
{
	Replay r = {0};
	FuKorbexLink link;
	FuKorbexVersion version = {0};
	FuKorbexWrittenSet set = FU_KORBEX_WRITTEN_SET_SECTIONS_1_2;
	gboolean two_stage;
	gboolean ok;
	gboolean want_ok;
	g_autofree gchar *text = NULL;
	g_auto(GStrv) lines = NULL;
	g_autoptr(FuFirmware) firmware = fu_korbex_firmware_new();
	g_autoptr(FuProgress) progress = fu_progress_new(G_STRLOC);
	g_autoptr(GFile) file = NULL;
	g_autoptr(GError) error = NULL;
	g_autoptr(GError) error_update = NULL;

	if (argc != 5) {
		fprintf(stderr, "usage: link_replay FILE.dat TRACE PRODUCT success|failure\n");
		return 2;
	}
	file = g_file_new_for_path(argv[1]);
	if (!fu_firmware_parse_file(firmware, file, FU_FIRMWARE_PARSE_FLAG_NONE, &error)) {
		fprintf(stderr, "%s: %s\n", argv[1], error->message);
		return 1;
	}
	if (!g_file_get_contents(argv[2], &text, NULL, &error)) {
		fprintf(stderr, "%s\n", error->message);
		return 1;
	}
	r.lines = g_ptr_array_new();
	lines = g_strsplit(text, "\n", -1);
	for (guint i = 0; lines[i] != NULL; i++) {
		if (lines[i][0] == 'W' || lines[i][0] == 'R')
			g_ptr_array_add(r.lines, lines[i]);
	}
	two_stage = g_ascii_strtoull(argv[3], NULL, 16) == 0x6E41;
	want_ok = g_strcmp0(argv[4], "success") == 0;

	fu_korbex_link_init(&link, &replay_io, &r);
	if (two_stage) {
		if (!fu_korbex_link_query_version(&link, &version, &error)) {
			fprintf(stderr, "version: %s\n", error->message);
			return 1;
		}
		if (version.single_number)
			set = FU_KORBEX_WRITTEN_SET_SECTION_3;
	}
	ok = fu_korbex_link_update(&link,
				   FU_KORBEX_FIRMWARE(firmware),
				   two_stage,
				   set,
				   progress,
				   &error_update);
	/* the adapter comes back after Finish and is asked its version on a new channel */
	if (ok && r.mismatch == NULL && r.next < r.lines->len) {
		fu_korbex_link_init(&link, &replay_io, &r);
		if (!fu_korbex_link_query_version(&link, &version, &error)) {
			fprintf(stderr, "version after the update: %s\n", error->message);
			return 1;
		}
	}
	if (r.mismatch == NULL && r.next < r.lines->len)
		r.mismatch = g_strdup_printf("the plugin stopped at trace line %u of %u",
					     r.next + 1,
					     r.lines->len);
	printf("%s: %u writes, %u reads, %" G_GUINT64_FORMAT " ms of waits, update %s%s%s\n",
	       argv[2],
	       r.writes,
	       r.reads,
	       r.slept_ms,
	       ok ? "succeeded" : "failed: ",
	       ok ? "" : error_update->message,
	       r.mismatch != NULL ? "" : ", every write equal");
	if (r.mismatch != NULL) {
		printf("%s\n", r.mismatch);
		return 1;
	}
	if (ok != want_ok) {
		printf("expected the update to end in %s\n", argv[4]);
		return 1;
	}
	return 0;
}
