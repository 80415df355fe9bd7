import { ErrorCode, getErrorCategory, type ErrorCategory, type ErrorSeverity } from './error-codes';

export interface ErrorDefinition {
  code: ErrorCode;
  message: string;
  userMessage: string;
  recoveryHint: string;
  technicalMessage?: string;
  category?: ErrorCategory;
  severity?: ErrorSeverity;
}

export interface CompleteErrorDefinition extends ErrorDefinition {
  technicalMessage: string;
  category: ErrorCategory;
  severity: ErrorSeverity;
}

type Row = [ErrorCode, string, string, string];
const C = ErrorCode;

const ROWS: Row[] = [
  [C.VALIDATION_INVALID_FILE_TYPE, 'File type not supported', 'Formato de arquivo não suportado', 'Envie apenas fotos (JPG, JPEG) ou vídeos (MP4, MOV)'],
  [C.VALIDATION_FILE_TOO_LARGE, 'File size exceeds maximum allowed', 'Arquivo muito grande', 'Tamanho máximo: 50MB para fotos, 2GB para vídeos'],
  [C.VALIDATION_FILE_TOO_SMALL, 'File size is below minimum required', 'Arquivo muito pequeno', 'Tamanho mínimo: 1KB para fotos, 100KB para vídeos'],
  [C.VALIDATION_INVALID_FILENAME, 'Filename is invalid', 'Nome de arquivo inválido', 'Renomeie o arquivo e tente novamente'],
  [C.VALIDATION_INVALID_TARGET, 'Target is invalid', 'Destino inválido', 'Selecione um álbum ou evento válido'],
  [C.VALIDATION_INVALID_DIMENSIONS, 'Image dimensions are invalid', 'Dimensões da imagem inválidas', 'Use imagens com pelo menos 800x600 pixels'],
  [C.VALIDATION_INVALID_DURATION, 'Video duration is invalid', 'Duração do vídeo inválida', 'Vídeos devem ter entre 1 segundo e 1 hora'],
  [C.VALIDATION_FORBIDDEN_CHARS, 'Filename contains forbidden characters', 'Nome do arquivo contém caracteres proibidos', 'Remova caracteres especiais do nome do arquivo'],
  [C.VALIDATION_FILENAME_TOO_LONG, 'Filename exceeds maximum length', 'Nome do arquivo muito longo', 'Use um nome com no máximo 255 caracteres'],
  [C.VALIDATION_DUPLICATE_FILE, 'Duplicate file', 'Arquivo duplicado', 'Este arquivo já foi adicionado'],
  [C.VALIDATION_CORRUPT_FILE, 'File is corrupt', 'Arquivo corrompido', 'Verifique o arquivo e tente novamente'],
  [C.VALIDATION_UNSUPPORTED_CODEC, 'Video codec not supported', 'Codec de vídeo não suportado', 'Converta o vídeo para H.264 e tente novamente'],

  [C.UPLOAD_NETWORK_ERROR, 'Network error during upload', 'Erro de rede no upload', 'Verifique sua conexão; o upload será retentado'],
  [C.UPLOAD_TIMEOUT, 'Upload timed out', 'Tempo de upload esgotado', 'O upload será retentado automaticamente'],
  [C.UPLOAD_ABORTED, 'Upload was aborted', 'Upload cancelado', 'O upload foi cancelado. Tente novamente se necessário'],
  [C.UPLOAD_S3_ERROR, 'Storage upload failed', 'Falha ao enviar para o armazenamento', 'O upload será retentado automaticamente'],
  [C.UPLOAD_PRESIGNED_URL_FAILED, 'Failed to get presigned URL', 'Falha ao preparar o upload', 'Tente novamente em alguns instantes'],
  [C.UPLOAD_SAVE_FAILED, 'Failed to save uploaded media', 'Falha ao registrar o arquivo enviado', 'Tente novamente em alguns instantes'],
  [C.UPLOAD_VERIFICATION_FAILED, 'Upload verification failed', 'Falha na verificação do upload', 'O arquivo será enviado novamente'],
  [C.UPLOAD_METADATA_FAILED, 'Failed to read file metadata', 'Falha ao ler informações do arquivo', 'Verifique se o arquivo está acessível'],
  [C.UPLOAD_THUMBNAIL_FAILED, 'Failed to create thumbnail', 'Falha ao gerar miniatura', 'O upload continuará sem miniatura'],
  [C.UPLOAD_HASH_MISMATCH, 'Upload hash mismatch', 'Arquivo alterado durante o envio', 'O arquivo será enviado novamente'],
  [C.UPLOAD_RATE_LIMITED, 'Upload rate limited', 'Muitos envios ao mesmo tempo', 'Aguarde alguns instantes e tente novamente'],
  [C.UPLOAD_QUOTA_EXCEEDED, 'Upload quota exceeded', 'Limite de armazenamento atingido', 'Libere espaço na sua conta ou contrate mais espaço'],

  [C.MULTIPART_INIT_FAILED, 'Failed to start multipart upload', 'Falha ao iniciar envio em partes', 'O upload será retentado automaticamente'],
  [C.MULTIPART_CHUNK_FAILED, 'Failed to upload part', 'Falha ao enviar parte do arquivo', 'O upload será retentado automaticamente'],
  [C.MULTIPART_COMPLETE_FAILED, 'Failed to complete multipart upload', 'Falha ao concluir envio em partes', 'O upload será retentado automaticamente'],
  [C.MULTIPART_ABORT_FAILED, 'Failed to abort multipart upload', 'Falha ao cancelar envio em partes', 'Tente novamente em alguns instantes'],
  [C.MULTIPART_PART_TOO_SMALL, 'Multipart part too small', 'Parte do arquivo muito pequena', 'O upload será retentado automaticamente'],
  [C.MULTIPART_TOO_MANY_PARTS, 'Too many parts', 'Arquivo dividido em partes demais', 'Envie um arquivo menor'],
  [C.MULTIPART_INVALID_ETAG, 'Invalid part ETag', 'Parte do arquivo inválida', 'O upload será retentado automaticamente'],
  [C.MULTIPART_UPLOAD_NOT_FOUND, 'Multipart upload not found', 'Envio em partes não encontrado', 'O upload será reiniciado'],

  [C.QUEUE_FULL, 'Queue is full', 'Fila cheia', 'Aguarde alguns uploads terminarem antes de adicionar mais'],
  [C.QUEUE_DUPLICATE, 'Item already in queue', 'Arquivo já está na fila', 'Este arquivo já foi adicionado à fila'],
  [C.QUEUE_PERSISTENCE_FAILED, 'Failed to persist queue', 'Falha ao salvar a fila', 'Tente novamente'],
  [C.QUEUE_PROCESSING_FAILED, 'Queue processing failed', 'Falha ao processar a fila', 'Tente novamente'],
  [C.QUEUE_ITEM_NOT_FOUND, 'Queue item not found', 'Item não encontrado na fila', 'Atualize a fila e tente novamente'],
  [C.QUEUE_INVALID_STATE, 'Queue item in invalid state', 'Estado do item inválido', 'Atualize a fila e tente novamente'],
  [C.QUEUE_CANCELLED, 'Queue cancelled', 'Fila cancelada', 'Todos os uploads foram cancelados'],
  [C.QUEUE_PRIORITY_ERROR, 'Queue priority error', 'Erro na prioridade da fila', 'Tente novamente'],

  [C.MONITOR_FOLDER_NOT_FOUND, 'Folder not found', 'Pasta não encontrada', 'A pasta pode ter sido movida ou excluída'],
  [C.MONITOR_PERMISSION_DENIED, 'Folder permission denied', 'Sem permissão para acessar a pasta', 'Verifique as permissões da pasta'],
  [C.MONITOR_SCAN_FAILED, 'Folder scan failed', 'Falha ao verificar a pasta', 'Tente iniciar o monitoramento novamente'],
  [C.MONITOR_CONFIG_INVALID, 'Monitoring configuration invalid', 'Configuração de monitoramento inválida', 'Revise as configurações do monitoramento'],
  [C.MONITOR_WATCHER_FAILED, 'Folder watcher failed', 'Falha ao observar a pasta', 'Reinicie o monitoramento'],
  [C.MONITOR_DUPLICATE_FOLDER, 'Folder already monitored', 'Pasta já monitorada', 'Escolha outra pasta ou pare o monitoramento existente'],
  [C.MONITOR_MAX_FOLDERS_REACHED, 'Maximum monitored folders reached', 'Limite de pastas monitoradas atingido', 'Pare um monitoramento antes de criar outro'],

  [C.AUTH_INVALID_CREDENTIALS, 'Invalid credentials', 'Credenciais inválidas', 'Verifique seu email e senha'],
  [C.AUTH_TOKEN_EXPIRED, 'Token expired', 'Sessão expirada', 'Faça login novamente'],
  [C.AUTH_UNAUTHORIZED, 'Unauthorized', 'Não autorizado', 'Faça login novamente'],
  [C.AUTH_FORBIDDEN, 'Forbidden', 'Acesso negado', 'Você não tem permissão para esta ação'],
  [C.AUTH_SESSION_EXPIRED, 'Session expired', 'Sessão expirada', 'Faça login novamente'],
  [C.AUTH_TOKEN_SAVE_FAILED, 'Failed to save token', 'Falha ao salvar credenciais', 'Tente fazer login novamente'],
  [C.AUTH_TOKEN_LOAD_FAILED, 'Failed to load token', 'Falha ao carregar credenciais', 'Faça login novamente'],
  [C.AUTH_LOGOUT_FAILED, 'Logout failed', 'Falha ao sair', 'Tente novamente'],
  [C.AUTH_REFRESH_FAILED, 'Token refresh failed', 'Falha ao renovar a sessão', 'Faça login novamente'],

  [C.STORAGE_QUOTA_EXCEEDED, 'Storage quota exceeded', 'Armazenamento cheio', 'Libere espaço no armazenamento do navegador'],
  [C.STORAGE_READ_FAILED, 'Storage read failed', 'Falha ao ler dados locais', 'Reinicie o aplicativo'],
  [C.STORAGE_WRITE_FAILED, 'Storage write failed', 'Falha ao gravar dados locais', 'Libere espaço em disco e tente novamente'],
  [C.STORAGE_DELETE_FAILED, 'Storage delete failed', 'Falha ao apagar dados locais', 'Tente novamente'],
  [C.STORAGE_INIT_FAILED, 'Storage initialization failed', 'Falha ao preparar dados locais', 'Reinicie o aplicativo'],
  [C.STORAGE_MIGRATION_FAILED, 'Storage migration failed', 'Falha ao atualizar dados locais', 'Reinicie o aplicativo'],
  [C.STORAGE_CORRUPTED, 'Storage corrupted', 'Dados locais corrompidos', 'Resete os dados locais nas configurações'],
  [C.STORAGE_TRANSACTION_FAILED, 'Storage transaction failed', 'Falha ao gravar alterações', 'Tente novamente'],

  [C.NETWORK_CONNECTION_LOST, 'Connection lost', 'Conexão perdida', 'Verifique sua conexão com a internet'],
  [C.NETWORK_DNS_FAILED, 'DNS lookup failed', 'Servidor não encontrado', 'Verifique sua conexão com a internet'],
  [C.NETWORK_SSL_ERROR, 'SSL error', 'Erro de certificado de segurança', 'Verifique a data e a hora do sistema'],
  [C.NETWORK_PROXY_ERROR, 'Proxy error', 'Erro no proxy de rede', 'Verifique as configurações de proxy'],
  [C.NETWORK_CORS_ERROR, 'CORS error', 'Requisição bloqueada', 'Reinicie o aplicativo'],
  [C.NETWORK_OFFLINE, 'Offline', 'Sem conexão', 'Conecte-se à internet e tente novamente'],

  [C.SYSTEM_UNKNOWN, 'Unknown error occurred', 'Erro desconhecido', 'Tente novamente ou contate o suporte'],
  [C.SYSTEM_CRITICAL, 'Critical system error', 'Erro crítico', 'Erro grave. Reinicie o aplicativo'],
  [C.SYSTEM_OUT_OF_MEMORY, 'Out of memory', 'Memória insuficiente', 'Feche outros programas e reinicie o aplicativo'],
  [C.SYSTEM_DISK_FULL, 'Disk full', 'Disco cheio', 'Libere espaço em disco e tente novamente'],
  [C.SYSTEM_PERMISSION_DENIED, 'Permission denied', 'Permissão negada', 'Verifique as permissões do arquivo ou da pasta'],
  [C.SYSTEM_FILE_NOT_FOUND, 'File not found', 'Arquivo não encontrado', 'O arquivo pode ter sido movido ou excluído'],
  [C.SYSTEM_IO_ERROR, 'I/O error', 'Erro de leitura ou gravação', 'Tente novamente'],
  [C.SYSTEM_BACKEND_INVOKE_FAILED, 'Backend command call failed', 'Erro interno', 'Erro de comunicação interno. Reinicie o app'],
];

export const ERROR_REGISTRY: Record<string, ErrorDefinition> = Object.fromEntries(
  ROWS.map(([code, message, userMessage, recoveryHint]) => [code, { code, message, userMessage, recoveryHint }]),
);

const REGISTRY_SEVERITY: Record<ErrorCategory, ErrorSeverity> = {
  auth: 'critical',
  system: 'critical',
  upload: 'high',
  multipart: 'high',
  validation: 'medium',
  queue: 'medium',
  monitor: 'low',
  storage: 'low',
  network: 'low',
};

export function getErrorDefinition(code: string): CompleteErrorDefinition {
  const entry = ERROR_REGISTRY[code];
  if (!entry) {
    return {
      code: ErrorCode.SYSTEM_UNKNOWN,
      message: 'Unknown error',
      technicalMessage: 'Unknown error',
      userMessage: 'Erro desconhecido',
      category: 'system',
      severity: 'critical',
      recoveryHint: 'Tente novamente ou contate o suporte',
    };
  }
  const category = entry.category ?? getErrorCategory(entry.code);
  return {
    ...entry,
    technicalMessage: entry.technicalMessage ?? entry.message,
    category,
    severity: entry.severity ?? REGISTRY_SEVERITY[category],
  };
}
