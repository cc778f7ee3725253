/* SPDX-License-Identifier: ISC */
/* Where the trusted CAs came from, and what a file named in the settings is, in words. */
#include "rules.h"

#include "phrases.h"

static const struct form_row {
	int use;		/* -1 for any */
	enum file_form form;
	const char *words;
} form_rows[] = {
	{ -1, FORM_MISSING, P_FORM_MISSING },
	{ USE_CA_DIR, FORM_NOT_DIRECTORY, P_FORM_NOT_DIRECTORY },
	{ USE_CA_FILE, FORM_DIRECTORY, P_FORM_DIRECTORY_OF_CAS },
	{ -1, FORM_DIRECTORY, P_FORM_DIRECTORY },
	{ USE_CA_FILE, FORM_DER_CERTIFICATE, P_FORM_DER_CERTIFICATE },
	{ USE_CERTIFICATE, FORM_DER_CERTIFICATE, P_FORM_DER_CERTIFICATE },
	{ USE_CRL, FORM_DER, P_FORM_DER },
	{ USE_KEY, FORM_ENCRYPTED_KEY, P_FORM_ENCRYPTED_KEY },
	{ USE_KEY, FORM_DER_KEY, P_FORM_DER_KEY },
	{ USE_KEY, FORM_CERTIFICATE, P_FORM_CERTIFICATE },
	{ -1, FORM_KEY, P_FORM_KEY },
	{ -1, FORM_PKCS7, P_FORM_PKCS7 },
	{ -1, FORM_PKCS12, P_FORM_PKCS12 },
	{ -1, FORM_LOOP, P_FORM_LOOP },
	/* an empty CA file is one libldap found no certificate in, as it says */
	{ USE_CERTIFICATE, FORM_EMPTY, P_FORM_EMPTY },
	{ USE_KEY, FORM_EMPTY, P_FORM_EMPTY },
};

const char *
form_text(const struct settings *s, enum file_use use)
{
	enum file_form form = s->files[use].form;
	size_t i;

	for (i = 0; i < sizeof(form_rows) / sizeof(form_rows[0]); i++)
		if ((form_rows[i].use < 0 || form_rows[i].use == (int)use) && form_rows[i].form == form)
			return form_rows[i].words;
	return "";
}

void
trust_text(const struct settings *s, const struct evidence *e, struct text *out)
{
	const char *file = s->files[USE_CA_FILE].path, *dir = s->files[USE_CA_DIR].path;
	const char *file_says = "", *dir_says = "";

	if (file != NULL && e->empty_ca_file)
		file_says = form_text(s, USE_CA_FILE)[0] != '\0' ? form_text(s, USE_CA_FILE) : P_FOUND_NONE;
	/* A library may say nothing of a directory it cannot open: what it is tells. */
	if (dir != NULL)
		dir_says = form_text(s, USE_CA_DIR)[0] != '\0' || !e->empty_ca_dir ?
		    form_text(s, USE_CA_DIR) : P_FOUND_NONE;
	if (file == NULL && dir == NULL && s->default_trust[0] != '\0')
		text_add(out, P_TRUSTED_CAS "%s", s->default_trust);
	else if (file == NULL && dir == NULL)
		text_add(out, P_NO_TRUSTED_CA);
	else
		text_add(out, P_TRUSTED_CAS "%s%s%s%s%s", file != NULL ? file : "", file_says,
		    file != NULL && dir != NULL ? P_AND : "", dir != NULL ? dir : "", dir_says);
}
