// Arguments and answers of the native commands, and the payloads of the
// events the native side emits. Argument keys are lower camelCase; answer keys
// of ad-hoc objects are snake_case, conversation records camelCase.

/** Summary of one stored conversation, as listed in the sidebar. */
export interface ConversationRow {
	id: string;
	title: string;
	createdAt: string;
	updatedAt: string;
}

export type TurnRole = 'user' | 'agent';

/** One message of an opened conversation. `images` and `thinking` are left out when empty. */
export interface Turn {
	role: TurnRole;
	content: string;
	images?: string[];
	thinking?: string;
}

/** The two files that setup downloads, and the keys that name their events. */
export type FileKey = 'model' | 'sidecar';

export interface SettingsInfo {
	has_key: boolean;
}

export type AuthResult =
	| { success: true; user: unknown }
	| { success: false; status: number; error: string };

export type ApiConnectionResult =
	| { success: true; status: number }
	| { success: false; error: string; status?: number };

export interface SetupStatus {
	model_exists: boolean;
	/** Present only while the model file exists. */
	model_size_mb?: number;
	ready: boolean;
	sidecar_exists: boolean;
	/** Present only while the server executable exists. */
	sidecar_size_mb?: number;
}

export type ModelStatus =
	| { exists: false; filename: string }
	| { exists: true; filename: string; size_bytes: number; size_mb: number };

export type ConnectionStatus =
	| { backend: 'offline'; sidecar_running: false }
	| { backend: string; model_loaded: boolean; sidecar_running: true };

export type StartSidecarResult =
	| { already_running: true; started: true }
	| { healthy: boolean; pid: number; started: true };

export interface DownloadStarted {
	file_key: FileKey;
	filename: string;
	started: true;
}

type NoArgs = Record<never, never>;

/** Every command the native side answers: its arguments and its answer. */
export interface Commands {
	get_conversations: { args: NoArgs; result: ConversationRow[] };
	create_conversation: { args: { title?: string | null }; result: ConversationRow };
	switch_conversation: { args: { conversationId: string }; result: Turn[] };
	rename_conversation: { args: { conversationId: string; title: string }; result: null };
	delete_conversation: { args: { conversationId: string }; result: null };
	save_message: {
		args: {
			conversationId: string;
			role: string;
			content: string;
			images?: string[] | null;
			thinking?: string | null;
		};
		result: null;
	};
	get_active_conversation_id: { args: NoArgs; result: string | null };
	get_settings: { args: NoArgs; result: SettingsInfo };
	get_api_key: { args: NoArgs; result: string };
	save_settings: { args: { apiKey?: string | null }; result: null };
	auth_login: { args: { email: string; password: string }; result: AuthResult };
	auth_register: {
		args: { email: string; password: string; displayName: string };
		result: AuthResult;
	};
	test_api_connection: { args: NoArgs; result: ApiConnectionResult };
	get_setup_status: { args: NoArgs; result: SetupStatus };
	get_model_status: { args: NoArgs; result: ModelStatus };
	get_connection_status: { args: NoArgs; result: ConnectionStatus };
	start_sidecar: { args: NoArgs; result: StartSidecarResult };
	download_setup_file: {
		args: { fileKey: FileKey; filename?: string | null };
		result: DownloadStarted;
	};
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

// Download events are named by the file key followed by one of these.
export const DOWNLOAD_PROGRESS_SUFFIX = '-download-progress';
export const DOWNLOAD_ERROR_SUFFIX = '-download-error';
export const DOWNLOAD_DONE_SUFFIX = '-download-done';

export interface DownloadProgress {
	downloaded: number;
	percent: number;
	total: number;
}

export interface DownloadError {
	error: string;
}

export interface DownloadDone {
	path: string;
	size: number;
}
